/*
 * Ties a certificate to the requested host through OpenSSL's own checks, either set on a context
 * before its handshakes or run on a certificate already received. Both ways share the flags, the
 * unbracketing and the address test, so they cannot drift apart.
 */
#include "HostIdentity.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMultiMap>
#include <QSslCertificate>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kaduhoz {

namespace {

// "*.example.org" still matches; "w*.example.org" does not.
constexpr unsigned int kFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

bool IsAddress(const QString& host)
{
    return !QHostAddress(host).isNull();
}

} // namespace

QString HostIdentity::Bare(const QString& host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2);
    return host;
}

void HostIdentity::Require(ssl_ctx_st* context, const QString& host)
{
    // Borrowed from the context, not freed here. An SSL object copies these parameters when
    // created, so this must come first.
    X509_VERIFY_PARAM* param = context ? SSL_CTX_get0_param(context) : nullptr;
    if (!param)
        return;
    const QString bare = Bare(host);
    const QByteArray name = bare.toUtf8();
    X509_VERIFY_PARAM_set_hostflags(param, kFlags);
    if (IsAddress(bare))
        X509_VERIFY_PARAM_set1_ip_asc(param, name.constData());
    else
        X509_VERIFY_PARAM_set1_host(param, name.constData(), static_cast<size_t>(name.size()));
}

bool HostIdentity::Matches(const QSslCertificate& certificate, const QString& host)
{
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 advances the pointer it is given, hence the separate `bytes`. A null certificate
    // has empty DER and ends as no match.
    std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &bytes, der.size()), &X509_free);
    if (!parsed)
        return false;
    const QString bare = Bare(host);
    const QByteArray name = bare.toUtf8();
    if (IsAddress(bare))
        return X509_check_ip_asc(parsed.get(), name.constData(), kFlags) == 1;
    // Zero means mismatch and negative an error; both count as no match.
    return X509_check_host(parsed.get(), name.constData(), static_cast<size_t>(name.size()), kFlags, nullptr) == 1;
}

QStringList HostIdentity::NamesOf(const QSslCertificate& certificate)
{
    QStringList names;
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> entries = certificate.subjectAlternativeNames();
    // Stops at eight: a certificate with 100 names yields eight.
    for (auto entry = entries.cbegin(); entry != entries.cend() && names.size() < 8; ++entry)
        names << entry.value();
    return names;
}

} // namespace kaduhoz
