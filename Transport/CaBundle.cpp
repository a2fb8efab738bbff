/*
 * Splits PEM text into its BEGIN/END blocks, parses each with OpenSSL and keeps every certificate
 * twice: as an X509 for OpenSSL contexts and as DER bytes for Qt. Load reads the file and passes
 * its bytes to FromPem, adding the path to the reason for a failure. The first bad block ends the
 * parse with null, so a half-filled bundle is never returned. TrustIn and QtCertificates then only
 * read what was stored.
 */
#include "CaBundle.h"

#include <QFile>
#include <QSslCertificate>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kaduhoz {

namespace {

QString OpenSslReason()
{
    // Takes the oldest queued error, then drops the rest so that they can't be taken for the cause
    // of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("not a valid certificate");
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

std::shared_ptr<const CaBundle> CaBundle::Load(const QString& path, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (reason)
            *reason = QStringLiteral("cannot read the CA file %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    QString why;
    auto bundle = FromPem(file.readAll(), &why);
    if (!bundle && reason)
        *reason = QStringLiteral("the CA file %1: %2").arg(path, why);
    return bundle;
}

std::shared_ptr<const CaBundle> CaBundle::FromPem(const QByteArray& pem, QString* reason)
{
    const auto fail = [reason](const QString& text) {
        if (reason)
            *reason = text;
        return std::shared_ptr<const CaBundle>();
    };
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<CaBundle> bundle(new CaBundle);
    const QByteArray begin("-----BEGIN ");
    int at = 0;
    int block = 0;
    // Text between blocks is commentary, as in the system's bundles.
    while ((at = pem.indexOf(begin, at)) >= 0) {
        ++block;
        const int labelEnd = pem.indexOf("-----", at + begin.size());
        const int lineEnd = pem.indexOf('\n', at);
        // The label must close on its own line. For "-----BEGIN CERTIFICATE" without the closing
        // dashes, the search would run on to the dashes of the END line and take the whole body as
        // the label.
        if (labelEnd < 0 || (lineEnd >= 0 && labelEnd > lineEnd))
            return fail(QStringLiteral("block %1 has a broken BEGIN line").arg(block));
        const QByteArray label = pem.mid(at + begin.size(), labelEnd - at - begin.size());
        const QByteArray end = "-----END " + label + "-----";
        const int endAt = pem.indexOf(end, labelEnd);
        if (endAt < 0)
            return fail(QStringLiteral("block %1 (%2) has no END line").arg(block).arg(QString::fromLatin1(label)));
        if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE")
            return fail(QStringLiteral("block %1 is a %2, not a certificate").arg(block).arg(QString::fromLatin1(label)));
        const QByteArray text = pem.mid(at, endAt + end.size() - at) + '\n';
        // The next search starts past this END line, so the loop always moves forward.
        at = endAt + end.size();

        ERR_clear_error();
        // The BIO reads `text` in place without copying it, so `text` has to outlive it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.constData(), text.size()), &BIO_free);
        // The AUX reader accepts both labels allowed above; i2d_X509 below writes the certificate
        // alone, without the extra trust settings, which is the form Qt parses.
        X509* parsed = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!parsed)
            return fail(QStringLiteral("block %1 is not a valid certificate: %2").arg(block).arg(OpenSslReason()));
        std::shared_ptr<x509_st> certificate(parsed, &X509_free);
        const int size = i2d_X509(parsed, nullptr);
        QByteArray der(size > 0 ? size : 0, Qt::Uninitialized);
        // i2d_X509 advances the pointer it is given, hence a separate variable rather than the
        // buffer's own address.
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        if (size <= 0 || i2d_X509(parsed, &out) != size)
            return fail(QStringLiteral("block %1 is not a valid certificate: %2").arg(block).arg(OpenSslReason()));
        bundle->m_certificates.push_back(std::move(certificate));
        bundle->m_der << der;
    }
    if (bundle->m_certificates.empty())
        return fail(QStringLiteral("holds no PEM certificate"));
    return bundle;
}

QList<QSslCertificate> CaBundle::QtCertificates() const
{
    QList<QSslCertificate> certificates;
    for (const QByteArray& der : m_der)
        certificates << QSslCertificate(der, QSsl::Der);
    return certificates;
}

void CaBundle::TrustIn(ssl_ctx_st* context) const
{
    X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
    if (!store)
        return;
    for (const auto& certificate : m_certificates)
        X509_STORE_add_cert(store, certificate.get());  // takes its own reference; a duplicate is no harm
    // Errors left by the adds would otherwise stay in this thread's queue and be blamed on a later
    // OpenSSL call.
    ERR_clear_error();
}

} // namespace kaduhoz
