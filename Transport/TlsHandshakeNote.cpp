/*
 * Records why OpenSSL refused a peer's certificate during a cpprest client's handshake and turns
 * that into words for the log and for a person. Watch puts a callback into the client's
 * configuration; each TLS context made from it checks the chain through VerifyAndNote, which
 * writes to one shared note. After a failed request TakeFailure empties that note and, if it names
 * no certificate, may let ProbeFailure open a handshake of its own to learn whether the peer
 * speaks TLS. Watch has to run before the client is made and after any other context callback is
 * set, since a later one would replace it. Where the HTTP library runs on WinHTTP, these steps do
 * nothing and report no failure.
 */
#include "TlsHandshakeNote.h"

#include <cpprest/http_client.h>

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#if !defined(_WIN32) || defined(CPPREST_FORCE_HTTP_CLIENT_ASIO)
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#define KADUHOZ_TLS_NOTE_ASIO 1
#endif

namespace kaduhoz {

#ifdef KADUHOZ_TLS_NOTE_ASIO
namespace {

using Note = std::shared_ptr<TlsHandshakeNote>;

// OpenSSL calls this for a context being freed, even one whose slot was never filled; data is then
// null and the delete does nothing. Otherwise it drops one reference, and the note lives on while
// a configuration or another context still shares it.
void FreeNote(void*, void* data, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Note*>(data);
}

// The slot of a TLS context that holds its client's note; it goes with the context.
int NoteIndex()
{
    // Taken once per process: a second index would be a different slot, and VerifyAndNote would
    // not find what ContextSetup stored. It is -1 when OpenSSL cannot give one, which ContextSetup
    // checks.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeNote);
    return index;
}

// The DNS names and addresses the certificate is for, as "a, b".
QString NamesOf(X509* certificate)
{
    QStringList names;
    // Null when the certificate has no such extension; the loop then does not run, the free below
    // accepts null, and the result is empty.
    auto* entries = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Stops at eight names, so a certificate for hundreds of hosts does not flood the message.
    // Entries of other kinds are passed over and do not count.
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries) && names.size() < 8; ++i)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
        if (entry->type == GEN_DNS)
        {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            // The length is passed along because an ASN.1 string need not end in a zero byte.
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

// The rule of HostIdentity: an address matches only an address entry, the
// common name never.
bool IsForHost(X509* certificate, const char* host)
{
    const unsigned int flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    const int address = X509_check_ip_asc(certificate, host, flags);
    if (address >= 0)
        return address == 1;  // -2: not an address
    return X509_check_host(certificate, host, 0, flags, nullptr) == 1;
}

// Picks out the errors that mean the chain leads to no trusted issuer. They share one wording for
// a person, with the host program's hint; others, such as an expired certificate, keep OpenSSL's
// text.
bool IsIssuerError(int error)
{
    switch (error)
    {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// A certificate not for the host: the log's words, then a person's.
std::pair<QString, QString> NotForHost(X509* leaf, const QString& host)
{
    const QString names = NamesOf(leaf);
    return {QStringLiteral("certificate verify failed: the host name %1 did not match any of the valid hosts for "
                           "this certificate")
                    .arg(host)
                + (names.isEmpty() ? QString() : QStringLiteral(" (") + names + QLatin1Char(')')),
            TlsHandshakeNote::CertificateForOtherName(names.split(QStringLiteral(", "), Qt::SkipEmptyParts), host)};
}

// Why the check refused: the log's words, then a person's.
std::pair<QString, QString> Why(X509_STORE_CTX* store, SSL* ssl)
{
    // Has to be read after X509_verify_cert has run, which sets it. The leaf and the host name
    // below are borrowed from OpenSSL and must not be freed; either may be null.
    const int error = X509_STORE_CTX_get_error(store);
    const QString openssl = QString::fromUtf8(X509_verify_cert_error_string(error));
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if ((error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) && leaf && host)
        return NotForHost(leaf, QString::fromUtf8(host));
    // A callback that says no to a sound chain leaves no specific error, only OK or UNSPECIFIED.
    // Those two fall through to the host name comparison, as OpenSSL's text for them would explain
    // nothing.
    if (error != X509_V_OK && error != X509_V_ERR_UNSPECIFIED)
    {
        QString check = QStringLiteral("certificate refused: ") + openssl;
        if (IsIssuerError(error))
            check = TlsHandshakeNote::UntrustedIssuer();
        return {QStringLiteral("certificate verify failed: ") + openssl, check};
    }
    // A chain OpenSSL found sound and yet refused: the HTTP library's own
    // check of the host name (the name it sent as SNI) said no.
    if (leaf && host && *host && !IsForHost(leaf, host))
        return NotForHost(leaf, QString::fromUtf8(host));
    return {QStringLiteral("certificate verify failed: ") + openssl, QStringLiteral("certificate refused: ") + openssl};
}

// In place of OpenSSL's own call of the chain check: the same check, with the
// HTTP library's per-certificate callback, and a note of why it failed.
int VerifyAndNote(X509_STORE_CTX* store, void*)
{
    const int verified = X509_verify_cert(store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* note = ssl ? static_cast<const Note*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), NoteIndex())) : nullptr;
    if (note && *note)
    {
        // A passed check empties the note, so an old refusal is not blamed for a later failure
        // that has nothing to do with certificates. Zero and negative results both count as
        // refusals.
        if (verified > 0)
            (*note)->Write(QString());
        else
        {
            const auto why = Why(store, ssl);
            (*note)->Write(why.first, why.second);
        }
    }
    // Handed back unchanged: OpenSSL decides on the handshake by this value, and the note must
    // have no influence on it.
    return verified;
}

// A named type, so TakeDetail finds the note in a client's configuration.
struct ContextSetup
{
    // The callback the configuration held before Watch; may be empty, and calling an empty one
    // would throw.
    std::function<void(boost::asio::ssl::context&)> earlier;
    Note note;  // shared by every copy of the configuration and each context made from it

    void operator()(boost::asio::ssl::context& context) const
    {
        if (earlier)
            earlier(context);
        SSL_CTX* handle = context.native_handle();
        auto* copy = new Note(note);  // owned by the context from here on (FreeNote)
        // If the slot cannot be filled, the copy is still ours to delete, and the context keeps
        // OpenSSL's own check: the reason goes unrecorded, but verification is the same. Once
        // stored, it must not be deleted here, as FreeNote will do it.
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
    // The target is null unless the callback is a ContextSetup. Returning here keeps the note that
    // copies of this configuration already share, instead of putting a new one in its place.
    if (config.get_ssl_context_callback().target<ContextSetup>())
        return;  // watched already
    config.set_ssl_context_callback(
        ContextSetup{config.get_ssl_context_callback(), std::make_shared<TlsHandshakeNote>()});
}

// Taking the text also drops the person's words, so a later TakeNote or TakeFailure finds nothing
// of the same refusal. A configuration never watched gives an empty text.
QString TlsHandshakeNote::TakeDetail(const web::http::client::http_client_config& config)
{
    const ContextSetup* setup = config.get_ssl_context_callback().target<ContextSetup>();
    const QString text = setup && setup->note ? setup->note->Take() : QString();
    return text.isEmpty() ? text : QStringLiteral(" (") + text + QLatin1Char(')');
}

TlsHandshakeNote::Failure TlsHandshakeNote::TakeFailure(const web::http::client::http_client_config& config,
                                                        const QString& url, const std::exception& error)
{
    // Taken first and on every path, so nothing stays behind for the next request. A noted refusal
    // settles the matter without a probe.
    Failure failure = TakeNote(config);
    if (failure.kind == Failure::Kind::Certificate)
        return failure;
    // Failures that tell their own cause, whatever the scheme.
    if (const auto* http = dynamic_cast<const web::http::http_exception*>(&error))
    {
        const std::error_code code = http->error_code();
        // A refused, timed out or cancelled connection says nothing about TLS, and a probe would
        // only add its own wait.
        if (code == std::errc::connection_refused || code == std::errc::timed_out
            || code == std::errc::operation_canceled || code == std::errc::host_unreachable
            || code == std::errc::network_unreachable)
            return failure;
    }
    else
        return failure;
    const QUrl parsed(url);
    const bool secure = parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // An https failure is probed only when its text speaks of a handshake, as in "Error in SSL
    // handshake". A plain http failure has no such sign, so it goes on to the probe.
    if (secure && !QString::fromUtf8(error.what()).contains(QLatin1String("handshake"), Qt::CaseInsensitive))
        return failure;
    const Failure probed = ProbeFailure(url, secure);
    // Only kind and text are copied, so the detail taken from the note is kept.
    failure.kind = probed.kind;
    failure.text = probed.text;
    return failure;
}

TlsHandshakeNote::Failure TlsHandshakeNote::TakeNote(const web::http::client::http_client_config& config)
{
    Failure failure;
    const ContextSetup* setup = config.get_ssl_context_callback().target<ContextSetup>();
    if (!setup || !setup->note)
        return failure;
    // Before Take, which clears the person's words as well; the other way round the kind would
    // never become Certificate.
    const QString check = setup->note->TakeCheck();
    const QString text = setup->note->Take();
    // LogDetail cuts off exactly these two leading characters and the closing one, so the brackets
    // must change in both places.
    failure.detail = text.isEmpty() ? text : QStringLiteral(" (") + text + QLatin1Char(')');
    if (!check.isEmpty())
    {
        failure.kind = Failure::Kind::Certificate;
        failure.text = check;
    }
    return failure;
}

bool TlsHandshakeNote::PresentsCertificate(const QString& host, int port, int limitMs)
{
    namespace asio = boost::asio;
    if (host.isEmpty() || port <= 0)
        return false;
    try
    {
        std::atomic<bool> presented{false};  // outlives everything that refers to it
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        // Only asks: every certificate is refused, so no session ever
        // comes up and nothing is sent past the handshake.
        stream.set_verify_mode(asio::ssl::verify_peer);
        // Reaching this callback already proves that the peer sent a certificate, so the flag is
        // set before the refusal.
        stream.set_verify_callback([&presented](bool, asio::ssl::verify_context&) {
            presented = true;
            return false;
        });
        const std::string name = host.toStdString();
        // Names the host in the handshake, since a server with several hosts may choose its
        // certificate by it or turn down a client that names none.
        SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
        asio::ip::tcp::resolver resolver(io);
        resolver.async_resolve(name, std::to_string(port), [&](const boost::system::error_code& resolved,
                                                               const asio::ip::tcp::resolver::results_type& results) {
            if (resolved)
                return;
            asio::async_connect(stream.lowest_layer(), results,
                                [&](const boost::system::error_code& connected, const asio::ip::tcp::endpoint&) {
                                    if (!connected)
                                        stream.async_handshake(asio::ssl::stream_base::client,
                                                               [](const boost::system::error_code&) {});
                                });
        });
        // One limit covers lookup, connection and handshake together. It returns earlier once no
        // work is left, for instance after a failed lookup; the handlers refer to locals here, so
        // they may run only inside this call.
        io.run_for(std::chrono::milliseconds(limitMs));
        return presented;
    }
    catch (const std::exception&)
    {
        return false;
    }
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

TlsHandshakeNote::Failure TlsHandshakeNote::TakeFailure(const web::http::client::http_client_config&, const QString&,
                                                        const std::exception&)
{
    return Failure();
}

TlsHandshakeNote::Failure TlsHandshakeNote::TakeNote(const web::http::client::http_client_config&)
{
    return Failure();
}

bool TlsHandshakeNote::PresentsCertificate(const QString&, int, int)
{
    return false;
}

#endif

namespace {

// The hint belongs to the whole process: a host program may set it while a library thread words a
// refusal.
std::mutex g_hintMutex;
QString g_issuerHint;  // guarded by g_hintMutex

#ifdef KADUHOZ_TLS_NOTE_ASIO
QString AuthorityOf(const QUrl& url, bool secure)
{
    return url.host() + QLatin1Char(':') + QString::number(url.port(secure ? 443 : 80));
}
#endif

} // namespace

TlsHandshakeNote::Failure TlsHandshakeNote::ProbeFailure(const QString& url, bool handshake)
{
    Failure failure;
    const QUrl parsed(url);
    const bool secure = parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // An https exchange that broke without a failed handshake is not put down to TLS. For http the
    // handshake flag has no effect.
    if (!parsed.isValid() || parsed.host().isEmpty() || (secure && !handshake))
        return failure;
#ifdef KADUHOZ_TLS_NOTE_ASIO
    const QString authority = AuthorityOf(parsed, secure);
    // Blocks the caller for the default limit of three seconds at most by its timer. A certificate
    // means Handshake for https and SpeaksTls for http; none in that time means NoTls for https
    // and leaves http at None.
    const bool tls = PresentsCertificate(parsed.host(), parsed.port(secure ? 443 : 80));
    if (secure)
    {
        failure.kind = tls ? Failure::Kind::Handshake : Failure::Kind::NoTls;
        failure.text = tls ? QStringLiteral("the TLS handshake with %1 failed").arg(authority)
                           : DoesNotSpeakTls(authority);
    }
    else if (tls)
    {
        failure.kind = Failure::Kind::SpeaksTls;
        failure.text = SpeaksTls(authority);
    }
#endif  // else no probe: nothing tells
    return failure;
}

QString TlsHandshakeNote::CertificateForOtherName(const QStringList& names, const QString& host)
{
    // The two-argument arg fills both places in one pass, so a "%2" inside a certificate's name is
    // not taken for a placeholder.
    return names.isEmpty() ? QStringLiteral("certificate not for %1").arg(host)
                           : QStringLiteral("certificate for %1, not %2").arg(names.join(QStringLiteral(", ")), host);
}

QString TlsHandshakeNote::UntrustedIssuer()
{
    // The mutex is not recursive, so this must not be called while holding it.
    const std::lock_guard<std::mutex> lock(g_hintMutex);
    return g_issuerHint.isEmpty() ? QStringLiteral("issuer not trusted")
                                  : QStringLiteral("issuer not trusted: ") + g_issuerHint;
}

QString TlsHandshakeNote::SpeaksTls(const QString& authority)
{
    return QStringLiteral("the server at %1 speaks TLS: use https://").arg(authority);
}

QString TlsHandshakeNote::DoesNotSpeakTls(const QString& authority)
{
    return QStringLiteral("the server at %1 does not speak TLS").arg(authority);
}

void TlsHandshakeNote::SetUntrustedIssuerHint(const QString& hint)
{
    const std::lock_guard<std::mutex> lock(g_hintMutex);
    g_issuerHint = hint;
}

QString TlsHandshakeNote::FindIn(const QString& text)
{
    const QRegularExpression words(
        QStringLiteral("certificate for [^();]*?, not [^\\s();]+|certificate not for [^\\s();]+|certificate refused: [^();]*"
                       "|the server at \\S+ speaks TLS: use https://|the server at \\S+ does not speak TLS"
                       "|the TLS handshake with \\S+ failed|")
        + QRegularExpression::escape(UntrustedIssuer()));
    return words.match(text).captured(0);
}

void TlsHandshakeNote::Write(const QString& text, const QString& check)
{
    // Both texts change under one lock, as they describe the same refusal; leaving out check
    // empties it.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_text = text;
    m_check = check;
}

QString TlsHandshakeNote::TakeCheck()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_check, QString());
}

QString TlsHandshakeNote::Take()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Goes with the text, so that a person's words do not outlast the refusal they explain.
    m_check.clear();
    return std::exchange(m_text, QString());
}

} // namespace kaduhoz
