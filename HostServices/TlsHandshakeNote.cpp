#include "TlsHandshakeNote.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

#if !defined(_WIN32) || defined(CPPREST_FORCE_HTTP_CLIENT_ASIO)
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#define KADUHOZ_TLS_NOTE_ASIO 1
#endif

namespace kaduhoz {

#ifdef KADUHOZ_TLS_NOTE_ASIO
namespace {

using Note = std::shared_ptr<TlsHandshakeNote>;

void FreeNote(void*, void* data, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Note*>(data);
}

// The slot of a TLS context that holds its client's note; it goes with the context.
int NoteIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeNote);
    return index;
}

// The DNS names and addresses the certificate is for, as "a, b".
QString NamesOf(X509* certificate)
{
    QStringList names;
    auto* entries = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries) && names.size() < 8; ++i)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
        if (entry->type == GEN_DNS)
        {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            names << QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                         ASN1_STRING_length(dns));
        }
        else if (entry->type == GEN_IPADD)
        {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            if (ASN1_STRING_length(ip) == 4)
                names << QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
            else
                names << QStringLiteral("an IPv6 address");
        }
    }
    GENERAL_NAMES_free(entries);
    return names.join(QStringLiteral(", "));
}

bool IsForHost(X509* certificate, const char* host)
{
    if (X509_check_ip_asc(certificate, host, 0) == 1)
        return true;
    return X509_check_host(certificate, host, 0, 0, nullptr) == 1;
}

QString Why(X509_STORE_CTX* store, SSL* ssl)
{
    const int error = X509_STORE_CTX_get_error(store);
    if (error != X509_V_OK && error != X509_V_ERR_UNSPECIFIED)
        return QStringLiteral("certificate verify failed: ") + QString::fromUtf8(X509_verify_cert_error_string(error));
    // A chain OpenSSL found sound and yet refused: the HTTP library's own
    // check of the host name (the name it sent as SNI) said no.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (leaf && host && *host && !IsForHost(leaf, host))
    {
        const QString names = NamesOf(leaf);
        return QStringLiteral("certificate verify failed: the host name %1 did not match any of the valid hosts for "
                              "this certificate")
                   .arg(QString::fromUtf8(host))
            + (names.isEmpty() ? QString() : QStringLiteral(" (") + names + QLatin1Char(')'));
    }
    return QStringLiteral("certificate verify failed: ") + QString::fromUtf8(X509_verify_cert_error_string(error));
}

// In place of OpenSSL's own call of the chain check: the same check, with the
// HTTP library's per-certificate callback, and a note of why it failed.
int VerifyAndNote(X509_STORE_CTX* store, void*)
{
    const int verified = X509_verify_cert(store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* note = ssl ? static_cast<const Note*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), NoteIndex())) : nullptr;
    if (note && *note)
        (*note)->Write(verified > 0 ? QString() : Why(store, ssl));
    return verified;
}

// A named type, so TakeDetail finds the note in a client's configuration.
struct ContextSetup
{
    std::function<void(boost::asio::ssl::context&)> earlier;
    Note note;  // shared by every copy of the configuration and each context made from it

    void operator()(boost::asio::ssl::context& context) const
    {
        if (earlier)
            earlier(context);
        SSL_CTX* handle = context.native_handle();
        auto* copy = new Note(note);  // owned by the context from here on (FreeNote)
        if (NoteIndex() < 0 || !SSL_CTX_set_ex_data(handle, NoteIndex(), copy))
        {
            delete copy;
            return;
        }
        SSL_CTX_set_cert_verify_callback(handle, &VerifyAndNote, nullptr);
    }
};

} // namespace

void TlsHandshakeNote::Watch(web::http::client::http_client_config& config)
{
    if (config.get_ssl_context_callback().target<ContextSetup>())
        return;  // watched already
    config.set_ssl_context_callback(
        ContextSetup{config.get_ssl_context_callback(), std::make_shared<TlsHandshakeNote>()});
}

QString TlsHandshakeNote::TakeDetail(const web::http::client::http_client_config& config)
{
    const ContextSetup* setup = config.get_ssl_context_callback().target<ContextSetup>();
    const QString text = setup && setup->note ? setup->note->Take() : QString();
    return text.isEmpty() ? text : QStringLiteral(" (") + text + QLatin1Char(')');
}

#else

// WinHTTP verifies and words the failure itself.
void TlsHandshakeNote::Watch(web::http::client::http_client_config&)
{
}

QString TlsHandshakeNote::TakeDetail(const web::http::client::http_client_config&)
{
    return QString();
}

#endif

void TlsHandshakeNote::Write(const QString& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_text = text;
}

QString TlsHandshakeNote::Take()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_text, QString());
}

} // namespace kaduhoz
