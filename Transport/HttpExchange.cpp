#include "HttpExchange.h"

#include "AnswerLimit.h"
#include "CaBundle.h"
#include "HostIdentity.h"
#include "TransportSettings.h"

#include <cpprest/http_client.h>
#include <cpprest/version.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/message.hpp>

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32) || defined(CPPREST_FORCE_HTTP_CLIENT_ASIO)
#define KADUHOZ_EXCHANGE_CONTEXT_CALLBACK 1  // the configuration carries a TLS context set-up
#endif

#ifdef _WIN32
#include <wincrypt.h>
#endif

namespace kaduhoz {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Kind = TransportFailure::Kind;

namespace {

// How often a wait asks for a cancel.
constexpr std::chrono::milliseconds kSlice{25};
// Room for the whole header block; after it, the longest chunk line.
constexpr std::size_t kBufferBytes = HttpExchange::kHeaderLimitBytes + 1024;
// A small answer in one read (the buffer's own first step is 512 bytes).
constexpr std::size_t kFirstReadBytes = 16 * 1024;
// A streamed body goes out in writes of at most this size: large enough for
// few wake-ups, small enough to hold once.
constexpr std::size_t kStepBytes = 256 * 1024;
// What an abandoned step may take to end once its socket is closed.
constexpr std::chrono::seconds kSettle{2};

// The request header fields in the order the HTTP library always sent them.
struct CaseLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

bool Sendable(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whole lines, each ending in CRLF, none empty, no other CR, LF or NUL.
bool SendableHead(const std::string& head)
{
    if (head.size() < 2 || head.compare(head.size() - 2, 2, "\r\n") != 0 || head.find('\0') != std::string::npos
        || head.find("\r\n\r\n") != std::string::npos || head.compare(0, 2, "\r\n") == 0)
        return false;
    for (std::size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\r' && (at + 1 >= head.size() || head[at + 1] != '\n'))
            return false;
        if (head[at] == '\n' && (at == 0 || head[at - 1] != '\r'))
            return false;
    }
    return true;
}

// Whether a Connection or Proxy-Connection field of the answer names
// keep-alive among its options.
bool SaysKeepAlive(const std::vector<std::pair<std::string, std::string>>& headers)
{
    for (const auto& [name, value] : headers) {
        if ((beast::iequals(name, "Connection") || beast::iequals(name, "Proxy-Connection"))
            && http::token_list(value).exists("keep-alive"))
            return true;
    }
    return false;
}

bool SendableTarget(const std::string& target)
{
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '#';
    });
}

QString SecondsText(std::chrono::milliseconds duration)
{
    const long long ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

QString Words(const error_code& error)
{
    return QString::fromLocal8Bit(error.message().c_str());
}

bool IsSystemError(const error_code& error)
{
    return error.category() == boost::system::system_category() || error.category() == boost::system::generic_category();
}

enum class Waited { Done, Idle, Deadline, Cancelled };

// An answer's body held in a string of bounded size: up to the answer limit,
// and of an answer outside 2xx that is to be cut, up to its own bound, past
// which the rest is not read. It never reserves more than its bound for a
// declared length.
struct BoundedBody
{
    struct value_type
    {
        std::string text;
        std::size_t errorBytes = 0;  // 0: outside 2xx as inside
        bool cut = false;            // its bound was reached: the rest went unread
    };

    class reader
    {
    public:
        template <bool isRequest, typename Fields>
        reader(http::header<isRequest, Fields>& head, value_type& body)
            : m_head(&head), m_status(&StatusOf<isRequest, Fields>), m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, error_code& ec)
        {
            ec = {};
            if (!length)
                return;
            if (*length > Bound()) {
                if (!Cut())
                    ec = http::error::body_limit;
                return;
            }
            m_body.text.reserve(static_cast<std::size_t>(*length));
        }

        template <typename Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec)
        {
            ec = {};
            const std::size_t extra = boost::beast::buffer_bytes(buffers);
            const std::size_t room = Bound() - (std::min)(Bound(), m_body.text.size());
            std::size_t left = (std::min)(extra, room);
            const std::size_t taken = left;
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                const std::size_t n = (std::min)(left, piece.size());
                m_body.text.append(static_cast<const char*>(piece.data()), n);
                left -= n;
                if (left == 0)
                    break;
            }
            if (extra > room) {
                m_body.cut = Cut();
                ec = http::error::body_limit;
            }
            return taken;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        template <bool isRequest, typename Fields>
        static unsigned StatusOf(const void* head)
        {
            if constexpr (isRequest)
                return 0;
            else
                return static_cast<const http::header<false, Fields>*>(head)->result_int();
        }

        bool Cut() const
        {
            const unsigned status = m_status(m_head);
            return m_body.errorBytes > 0 && (status < 200 || status > 299);
        }
        std::size_t Bound() const { return Cut() ? m_body.errorBytes : kAnswerLimitBytes; }

        const void* m_head;  // read once it is parsed: the status decides the bound
        unsigned (*m_status)(const void*);
        value_type& m_body;
    };
};

#ifdef _WIN32
// OpenSSL has no store of the system's roots on Windows: the ones of the
// system's store, which the other HTTP stack there trusts.
void TrustSystemRoots(ssl::context& context)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr || roots == nullptr)
        return;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(roots, certificate)) != nullptr) {
        const unsigned char* bytes = certificate->pbCertEncoded;
        if (X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(certificate->cbCertEncoded))) {
            X509_STORE_add_cert(store, parsed);
            X509_free(parsed);
        }
    }
    CertCloseStore(roots, 0);
    ERR_clear_error();
}
#endif

// Runs `io` until `done`, and gives up once nothing was done for `idle`,
// past the deadline or on a cancel; giving up calls `stop`, which makes the
// pending handler run at once (closing its socket), and with `settle` waits
// for it.
// Why a wait ends at `now`, if it does: a cancel, the deadline, or nothing
// done for the idle time.
Waited Due(HttpExchange::Clock::time_point now, HttpExchange::Clock::time_point idleEnd,
           HttpExchange::Clock::time_point deadline, const HttpExchange::Cancelled& cancelled)
{
    if (cancelled && cancelled())
        return Waited::Cancelled;
    if (now >= deadline)
        return Waited::Deadline;
    if (now >= idleEnd)
        return Waited::Idle;
    return Waited::Done;
}

// Runs the handlers still under way after their socket was closed, while
// `pending` says so, for kSettle at most.
template <typename Pending>
void Settle(asio::io_context& io, const Pending& pending)
{
    const auto limit = HttpExchange::Clock::now() + kSettle;
    while (pending() && HttpExchange::Clock::now() < limit) {
        if (io.stopped())
            io.restart();
        io.run_one_for(kSlice);
    }
}

Waited Wait(asio::io_context& io, const bool& done, HttpExchange::Clock::time_point idleEnd,
            HttpExchange::Clock::time_point deadline, const HttpExchange::Cancelled& cancelled,
            const std::function<void()>& stop, bool settle = true)
{
    Waited why = Waited::Done;
    while (!done) {
        const auto now = HttpExchange::Clock::now();
        why = Due(now, idleEnd, deadline, cancelled);
        if (why != Waited::Done)
            break;
        if (io.stopped())
            io.restart();
        io.run_one_until((std::min)({deadline, idleEnd, now + kSlice}));  // parenthesised: Windows' min macro
    }
    if (why == Waited::Done)
        return why;
    stop();
    if (settle)
        Settle(io, [&done] { return !done; });
    return why;
}

} // namespace

// What the constructor takes from the base address and the configuration.
struct HttpExchange::Settings
{
    std::string scheme;
    bool secure = false;
    std::string host;       // bare: an IPv6 address without brackets
    std::string port;
    std::string hostField;  // the Host field: host[:port], an IPv6 address in brackets
    std::string origin;     // scheme://hostField
    std::string basePath;   // "" or "/path" without a trailing slash
    std::chrono::milliseconds timeout{30000};
    bool validate = true;
    bool sni = true;
    std::string proxyHost;  // empty: direct
    std::string proxyPort;
    std::string proxyAuthorization;  // "Basic ..." or empty
    std::string refusal;
    web::http::client::http_client_config config;  // its TLS set-up and note
};

struct HttpExchange::Connection
{
    Connection() { buffer.reserve(kFirstReadBytes); }

    asio::io_context io{1};
    tcp::socket socket{io};
    std::unique_ptr<ssl::context> context;             // outlives tls, which uses it
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
    boost::beast::flat_buffer buffer{kBufferBytes};

    void Close()
    {
        error_code ignored;
        socket.cancel(ignored);
        socket.close(ignored);
    }

    // A kept connection the peer has not closed nor written to since its
    // last answer: nothing to read yet. Portable, no wait.
    bool StillOpen()
    {
        if (!socket.is_open() || buffer.size() != 0)
            return false;
        error_code error;
        socket.non_blocking(true, error);
        if (error)
            return false;
        char byte = 0;
        const std::size_t read = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        return read == 0 && error == asio::error::would_block;
    }
};

namespace {

// One step's outcome, as the handlers leave it.
struct Step
{
    bool done = false;
    error_code error;
    std::size_t bytes = 0;
};

// The stage an exchange broke in, for its words and its kind.
enum class Stage { Resolve, Connect, Proxy, Handshake, Write, Read };

} // namespace

HttpExchange::HttpExchange(const std::string& base, const web::http::client::http_client_config& config,
                           const std::string& refusal)
    : m_settings(std::make_unique<Settings>())
{
    const web::uri uri(utility::conversions::to_string_t(base));  // throws web::uri_exception
    Settings& s = *m_settings;
    s.scheme = utility::conversions::to_utf8string(uri.scheme());
    std::transform(s.scheme.begin(), s.scheme.end(), s.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s.scheme != "http" && s.scheme != "https")
        throw std::invalid_argument("the address's scheme must be http or https");
    s.secure = s.scheme == "https";
    s.host = HostIdentity::Bare(QString::fromStdString(utility::conversions::to_utf8string(uri.host()))).toStdString();
    if (s.host.empty())
        throw std::invalid_argument("the address has no host");
    const int defaultPort = s.secure ? 443 : 80;
    const int port = uri.port() > 0 ? uri.port() : defaultPort;
    s.port = std::to_string(port);
    s.hostField = s.host.find(':') != std::string::npos ? '[' + s.host + ']' : s.host;
    if (port != defaultPort)
        s.hostField += ':' + s.port;
    s.origin = s.scheme + "://" + s.hostField;
    s.basePath = utility::conversions::to_utf8string(uri.path());
    while (!s.basePath.empty() && s.basePath.back() == '/')
        s.basePath.pop_back();
    s.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout<std::chrono::milliseconds>());
    if (s.timeout.count() <= 0)
        s.timeout = std::chrono::seconds(30);
    s.validate = config.validate_certificates();
#ifdef KADUHOZ_EXCHANGE_CONTEXT_CALLBACK
    s.sni = config.is_tlsext_sni_enabled();
#endif
    s.refusal = refusal;
    if (config.proxy().is_specified()) {
        const web::uri proxy = config.proxy().address();
        s.proxyHost = HostIdentity::Bare(QString::fromStdString(utility::conversions::to_utf8string(proxy.host())))
                          .toStdString();
        s.proxyPort = std::to_string(proxy.port() > 0 ? proxy.port() : 80);
        const web::credentials& credentials = config.proxy().credentials();
        if (credentials.is_set()) {
            // The HTTP library's holder of the clear password frees it only
            // on Windows: it is taken over, wiped and freed here.
            const std::unique_ptr<utility::string_t> password(credentials._internal_decrypt().release());
            std::string pair = utility::conversions::to_utf8string(credentials.username()) + ':'
                               + utility::conversions::to_utf8string(*password);
            std::fill(password->begin(), password->end(), utility::char_t(0));
            s.proxyAuthorization = "Basic " + QByteArray::fromStdString(pair).toBase64().toStdString();
            std::fill(pair.begin(), pair.end(), '\0');
        }
    }
    s.config = config;
}

HttpExchange::~HttpExchange() = default;

std::string HttpExchange::Url(const std::string& target) const
{
    return m_settings->origin + m_settings->basePath + (target.empty() || target[0] != '/' ? "/" : "") + target;
}

std::chrono::milliseconds HttpExchange::Timeout() const { return m_settings->timeout; }

std::unique_ptr<HttpExchange::Connection> HttpExchange::TakeKept()
{
    // Servers close idle connections after a few seconds (5 s is common). A
    // request sent just as the close is on its way is lost and, past its
    // head, not sent again: a connection idle for longer than this is not
    // used again, so that race needs a server quicker than this.
    constexpr std::chrono::seconds kIdleAtMost{2};
    std::unique_ptr<Connection> kept;
    bool young = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        kept = std::move(m_kept);
        young = Clock::now() - m_keptSince <= kIdleAtMost;
    }
    if (kept && (!young || !kept->StillOpen()))
        kept.reset();
    return kept;
}

void HttpExchange::Keep(std::unique_ptr<Connection> connection)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_kept = std::move(connection);
    m_keptSince = Clock::now();
}

// The exchange of one call, step by step on one connection.
class HttpExchange::Run
{
public:
    Run(const HttpExchange::Settings& settings, HttpExchange::Clock::time_point deadline,
        const HttpExchange::Cancelled& cancelled)
        : s(settings), m_deadline(deadline), m_cancelled(cancelled)
    {
    }

    HttpExchange::Result result;

    // Later: a streamed body was held back this long by its source.
    void Extend(HttpExchange::Clock::duration held) { m_deadline += held; }

    // Runs one asynchronous step on the connection; false when it did not
    // end well, with the result set.
    template <typename Start>
    bool Do(HttpExchange::Connection& c, Stage stage, Start start, Step& step)
    {
        start(step);
        const Waited waited = Wait(c.io, step.done, HttpExchange::Clock::now() + s.timeout, m_deadline, m_cancelled,
                                   [&c] { c.Close(); });
        if (waited == Waited::Done)
            return true;
        step.error = waited == Waited::Idle ? error_code(asio::error::timed_out) : step.error;
        End(waited, stage);
        return false;
    }

    void End(Waited waited, Stage stage)
    {
        switch (waited) {
        case Waited::Cancelled: result.ending = HttpExchange::Ending::Cancelled; break;
        case Waited::Deadline: result.ending = HttpExchange::Ending::Deadline; break;
        case Waited::Idle: Fail(stage, asio::error::timed_out); break;
        case Waited::Done: break;
        }
    }

    // The step failed with `error`: its words and its kind.
    void Fail(Stage stage, const error_code& error, bool reused = false, bool answerStarted = false)
    {
        const bool timedOut = error == asio::error::timed_out;
        const QString authority = QString::fromStdString(s.hostField);
        const QString seconds = SecondsText(s.timeout);
        result.ending = HttpExchange::Ending::Failed;
        result.tls = TlsHandshakeNote::TakeNote(s.config);
        switch (stage) {
        case Stage::Resolve:
            result.what = QStringLiteral("failed to resolve %1: %2").arg(QString::fromStdString(NameResolved()), Words(error));
            // A temporary failure of the resolver (EAI_AGAIN, SERVFAIL) may pass.
            result.kind = error == asio::error::host_not_found_try_again ? Kind::Broken
                          : timedOut                                     ? Kind::TimedOut
                                                                         : Kind::Unresolved;
            return;
        case Stage::Connect:
            result.what = timedOut ? QStringLiteral("failed to connect to %1: timed out after %2").arg(ConnectedTo(), seconds)
                                   : QStringLiteral("failed to connect to %1: %2").arg(ConnectedTo(), Words(error));
            result.kind = timedOut ? Kind::TimedOut
                          : error == asio::error::connection_refused || error == asio::error::host_unreachable
                              ? Kind::Refused
                              : Kind::Broken;
            return;
        case Stage::Proxy:
            result.what = timedOut ? QStringLiteral("the proxy at %1 did not answer the tunnel request within %2")
                                         .arg(ConnectedTo(), seconds)
                                   : QStringLiteral("the tunnel request to the proxy at %1 failed: %2").arg(ConnectedTo(), Words(error));
            result.kind = timedOut ? Kind::TimedOut : Kind::Broken;
            return;
        case Stage::Handshake:
            // Worded apart from TlsHandshakeNote's words for a person, which
            // the detail adds, and from a connection that could not be made.
            result.what = timedOut ? QStringLiteral("error in the TLS handshake with %1: no progress for %2").arg(authority, seconds)
                                   : QStringLiteral("error in the TLS handshake with %1: %2").arg(authority, Words(error));
            if (!result.tls && !timedOut) {
                // Both sides speak TLS and it failed all the same, or the
                // server does not speak TLS at all: a short probe tells.
                const TlsHandshakeNote::Failure probed =
                    TlsHandshakeNote::ProbeFailure(QString::fromStdString(s.origin), true);
                result.tls.kind = probed.kind;
                result.tls.text = probed.text;
            }
            result.kind = Classify(error, timedOut);
            return;
        case Stage::Write:
        case Stage::Read:
            // A peer that took the connection and went silent was reached:
            // not worded as a connection that could not be made.
            if (timedOut)
                result.what = QStringLiteral("no answer from %1: no data for %2").arg(authority, seconds);
            else if (reused && !answerStarted)
                result.what = QStringLiteral("the kept connection to %1 closed before the answer (%2); the request was "
                                             "not sent again")
                                  .arg(authority, Words(error));
            else
                result.what = QStringLiteral("%1 %2 failed: %3")
                                  .arg(stage == Stage::Write ? QStringLiteral("sending the request to")
                                                             : QStringLiteral("reading the answer from"),
                                       authority, Words(error));
            if (!s.secure && !timedOut && !answerStarted && !reused && !result.tls) {
                // Plain HTTP to a server that speaks TLS breaks at once.
                const TlsHandshakeNote::Failure probed =
                    TlsHandshakeNote::ProbeFailure(QString::fromStdString(s.origin), false);
                result.tls.kind = probed.kind;
                result.tls.text = probed.text;
            }
            result.kind = timedOut ? Kind::TimedOut : result.tls ? Kind::Tls : Kind::Broken;
            return;
        }
    }

    void TooLarge(const QString& what, bool body)
    {
        result.ending = HttpExchange::Ending::TooLarge;
        result.what = what;
        result.bodyTooLarge = body;
    }

    std::string NameResolved() const { return s.proxyHost.empty() ? s.host : s.proxyHost; }
    QString ConnectedTo() const
    {
        if (s.proxyHost.empty())
            return QString::fromStdString(s.hostField);
        const std::string host = s.proxyHost.find(':') != std::string::npos ? '[' + s.proxyHost + ']' : s.proxyHost;
        return QString::fromStdString(host + ':' + s.proxyPort);
    }

    const HttpExchange::Settings& s;

private:
    // A refused certificate or a scheme that does not fit fails again; a
    // handshake that stalled or was cut need not; OpenSSL's own refusal (no
    // common protocol or cipher) does.
    Kind Classify(const error_code& error, bool timedOut) const
    {
        using TlsKind = TlsHandshakeNote::Failure::Kind;
        const TlsKind tls = result.tls.kind;
        if (tls == TlsKind::Certificate || tls == TlsKind::SpeaksTls || tls == TlsKind::NoTls || !result.tls.detail.isEmpty())
            return Kind::Tls;
        if (timedOut)
            return Kind::TimedOut;
        if (IsSystemError(error) || error == asio::error::eof || error == ssl::error::stream_truncated)
            return Kind::Broken;
        return Kind::Tls;
    }

    HttpExchange::Clock::time_point m_deadline;
    const HttpExchange::Cancelled& m_cancelled;
};

namespace {

// The endpoints of a name, resolved on asio's own thread; a wait given up on
// leaves that thread to end by itself, off the caller's.
struct Lookup
{
    asio::io_context io{1};
    tcp::resolver resolver{io};
    std::vector<tcp::endpoint> endpoints;
    Step step;
};

} // namespace

HttpExchange::Result HttpExchange::Send(const Request& request, Clock::time_point deadline, const Cancelled& cancelled)
{
    const Settings& s = *m_settings;
    // Every wait's slice tells a streamed body's progress, the wait for the
    // answer's included.
    std::uint64_t bodyBytesSent = 0;
    const Cancelled watched = [&]() {
        request.progress(bodyBytesSent);
        return cancelled && cancelled();
    };
    Run run(s, deadline, request.progress ? watched : cancelled);
    Result& result = run.result;
    if (!s.refusal.empty()) {
        result.ending = Ending::Failed;
        result.kind = Kind::ProxyRefused;
        result.what = QString::fromStdString(s.refusal);
        return result;
    }

    // The request in one piece: one write, no wait for the peer's ACK.
    const bool viaHttpProxy = !s.proxyHost.empty() && !s.secure;
    std::string target = s.basePath + (request.target.empty() || request.target[0] != '/' ? "/" : "") + request.target;
    if (!SendableTarget(target) || !Sendable(request.method) || request.method.empty()) {
        result.ending = Ending::Invalid;
        result.what = QStringLiteral("the request's method or target holds a character that cannot be sent");
        return result;
    }
    std::map<std::string, std::string, CaseLess> fields;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !Sendable(name) || !Sendable(value) || name.find(':') != std::string::npos) {
            result.ending = Ending::Invalid;
            result.what = QStringLiteral("the request's header \"%1\" cannot be sent as it is")
                              .arg(QString::fromStdString(Sendable(name) ? name : std::string("?")));
            return result;
        }
        fields[name] = value;
    }
    const std::uint64_t bodySize = request.bodySource ? request.bodySource->Size() : request.body.size();
    const bool bodied = bodySize != 0 || request.method == "POST" || request.method == "PUT"
                        || request.method == "PATCH";
    if (bodied)
        fields["Content-Length"] = std::to_string(bodySize);
    // The agent these legs have always named.
    fields.emplace("User-Agent", "cpprestsdk/" + std::to_string(CPPREST_VERSION_MAJOR) + '.'
                                     + std::to_string(CPPREST_VERSION_MINOR) + '.'
                                     + std::to_string(CPPREST_VERSION_REVISION));
    std::string bytes = request.method + ' ' + (viaHttpProxy ? s.origin + target : target) + " HTTP/1.1\r\n";
    bytes += "Host: " + s.hostField + "\r\n";
    for (const auto& [name, value] : fields)
        bytes += name + ':' + value + "\r\n";
    if (viaHttpProxy) {
        if (!s.proxyAuthorization.empty())
            bytes += "Proxy-Authorization: " + s.proxyAuthorization + "\r\n";
        bytes += "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\n";
    }
    bytes += "Connection: Keep-Alive\r\n\r\n";
    if (!request.bodySource)
        bytes += request.body;
    if (!request.head.empty()) {
        if (!SendableHead(request.head)) {
            result.ending = Ending::Invalid;
            result.what = QStringLiteral("the request's header lines cannot be sent as they are");
            return result;
        }
        bytes = request.method + ' ' + (viaHttpProxy ? s.origin + target : target) + " HTTP/1.1\r\n" + request.head
                + "\r\n" + (request.bodySource ? std::string() : request.body);
    }

    std::unique_ptr<Connection> connection = TakeKept();
    const bool reused = connection != nullptr;
    if (!connection) {
        connection = std::make_unique<Connection>();
        Connection& c = *connection;

        // The address: a literal as it is, a name through the resolver.
        const std::string name = run.NameResolved();
        const std::string port = s.proxyHost.empty() ? s.port : s.proxyPort;
        std::vector<tcp::endpoint> endpoints;
        error_code notAnAddress;
        const asio::ip::address address = asio::ip::make_address(name, notAnAddress);
        if (!notAnAddress) {
            endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));
        } else {
            auto lookup = std::make_shared<Lookup>();
            Lookup* l = lookup.get();
            l->resolver.async_resolve(name, port, [l](const error_code& error, const tcp::resolver::results_type& results) {
                l->step.error = error;
                for (const auto& entry : results)
                    l->endpoints.push_back(entry.endpoint());
                l->step.done = true;
            });
            const Waited waited = Wait(l->io, l->step.done, Clock::now() + s.timeout, deadline, cancelled,
                                       [l] { l->resolver.cancel(); }, false);
            if (waited != Waited::Done || !l->step.done) {
                // getaddrinfo cannot be interrupted: its thread is joined off this one.
                std::thread([held = std::move(lookup)]() mutable { held.reset(); }).detach();
                run.End(waited == Waited::Done ? Waited::Idle : waited, Stage::Resolve);
                return result;
            }
            if (l->step.error) {
                run.Fail(Stage::Resolve, l->step.error);
                return result;
            }
            endpoints = l->endpoints;
        }

        Step connected;
        if (!run.Do(c, Stage::Connect,
                    [&](Step& step) {
                        asio::async_connect(c.socket, endpoints, [&step](const error_code& error, const tcp::endpoint&) {
                            step.error = error;
                            step.done = true;
                        });
                    },
                    connected))
            return result;
        if (connected.error) {
            run.Fail(Stage::Connect, connected.error);
            return result;
        }
        error_code ignored;
        c.socket.set_option(tcp::no_delay(true), ignored);

        if (s.secure && !s.proxyHost.empty()) {
            // The tunnel: CONNECT, and a 200 before anything else.
            std::string connect = "CONNECT " + s.host + ':' + s.port + " HTTP/1.1\r\nHost: " + s.hostField + "\r\n";
            if (s.host.find(':') != std::string::npos)
                connect = "CONNECT [" + s.host + "]:" + s.port + " HTTP/1.1\r\nHost: " + s.hostField + "\r\n";
            if (!s.proxyAuthorization.empty())
                connect += "Proxy-Authorization: " + s.proxyAuthorization + "\r\n";
            connect += "Proxy-Connection: Keep-Alive\r\n\r\n";
            Step written;
            if (!run.Do(c, Stage::Proxy,
                        [&](Step& step) {
                            asio::async_write(c.socket, asio::buffer(connect), [&step](const error_code& error, std::size_t n) {
                                step.error = error;
                                step.bytes = n;
                                step.done = true;
                            });
                        },
                        written))
                return result;
            http::response_parser<http::empty_body> tunnel;
            tunnel.header_limit(static_cast<std::uint32_t>(kHeaderLimitBytes));
            tunnel.skip(true);  // an answer to CONNECT has no body
            while (!written.error && !tunnel.is_header_done()) {
                Step read;
                if (!run.Do(c, Stage::Proxy,
                            [&](Step& step) {
                                http::async_read_some(c.socket, c.buffer, tunnel, [&step](const error_code& error, std::size_t n) {
                                    step.error = error;
                                    step.bytes = n;
                                    step.done = true;
                                });
                            },
                            read))
                    return result;
                if (read.error == http::error::header_limit || read.error == http::error::buffer_overflow) {
                    run.TooLarge(QStringLiteral("the proxy's answer to the tunnel request is larger than 64 KiB"), false);
                    return result;
                }
                written.error = read.error;
            }
            if (written.error) {
                run.Fail(Stage::Proxy, written.error);
                return result;
            }
            const int status = static_cast<int>(tunnel.get().result_int());
            if (status != 200 || c.buffer.size() != 0) {
                result.ending = Ending::Failed;
                result.what = QStringLiteral("the proxy at %1 answered the tunnel request with HTTP %2")
                                  .arg(run.ConnectedTo())
                                  .arg(status);
                // Its credentials or a forbidden port: the same again.
                result.kind = status >= 400 && status < 500 ? Kind::ProxyRefused : Kind::Broken;
                return result;
            }
        }

        if (s.secure) {
            c.context = std::make_unique<ssl::context>(ssl::context::tls_client);
            c.context->set_default_verify_paths(ignored);
#ifdef _WIN32
            TrustSystemRoots(*c.context);
#endif
#ifdef KADUHOZ_EXCHANGE_CONTEXT_CALLBACK
            if (s.config.get_ssl_context_callback())
                s.config.get_ssl_context_callback()(*c.context);
#else
            if (const std::shared_ptr<const CaBundle> trusted = TransportSettings::CaCertificates())
                trusted->TrustIn(c.context->native_handle());
#endif
            if (s.validate)
                HostIdentity::Require(c.context->native_handle(), QString::fromStdString(s.host));
            c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.socket, *c.context);
            c.tls->set_verify_mode(s.validate ? ssl::verify_peer : ssl::verify_none);
            // The name as the HTTP library always sent it, an address too:
            // the note's words for a certificate of another name read it.
            if (s.sni)
                SSL_set_tlsext_host_name(c.tls->native_handle(), s.host.c_str());
            Step shaken;
            if (!run.Do(c, Stage::Handshake,
                        [&](Step& step) {
                            c.tls->async_handshake(ssl::stream_base::client, [&step](const error_code& error) {
                                step.error = error;
                                step.done = true;
                            });
                        },
                        shaken))
                return result;
            if (shaken.error) {
                run.Fail(Stage::Handshake, shaken.error);
                return result;
            }
        }
    }

    Connection& c = *connection;
    const auto onStream = [&c](auto&& operation) {
        if (c.tls)
            operation(*c.tls);
        else
            operation(c.socket);
    };

    std::optional<http::response_parser<BoundedBody>> parser;
    const auto fresh = [&parser, &request] {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(kHeaderLimitBytes));
        // The body bounds itself, by its status.
        parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
        if (request.readErrorBodies)
            parser->get().body().errorBytes = request.errorBodyBytes;
    };
    fresh();
    const auto takeHead = [&parser, &result] {
        const auto& head = parser->get();
        result.reason = std::string(head.reason());
        result.headers.clear();
        for (const auto& field : head)
            result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    };
    // A declared length past the bound is refused at the head: the body's
    // own bound sees it only once its first bytes come.
    const auto declaredTooLarge = [&] {
        const int status = static_cast<int>(parser->get().result_int());
        const bool cutting = parser->get().body().errorBytes > 0 && (status < 200 || status > 299);
        const auto declared = parser->content_length();
        return !cutting && declared && *declared > kAnswerLimitBytes;
    };
    const auto startRead = [&](Step& step) {
        onStream([&](auto& stream) {
            http::async_read_some(stream, c.buffer, *parser, [&step](const error_code& error, std::size_t n) {
                step.error = error;
                step.bytes = n;
                step.done = true;
            });
        });
    };

    Step written;
    // A read begun while a streamed body goes out, and whether it is still
    // to be waited for, or has ended and is to be judged.
    Step early;
    bool earlyPending = false;
    bool earlyInHand = false;
    bool bodyUnfinished = false;
    if (!request.bodySource) {
        if (!run.Do(c, Stage::Write,
                    [&](Step& step) {
                        onStream([&](auto& stream) {
                            asio::async_write(stream, asio::buffer(bytes), [&step](const error_code& error, std::size_t n) {
                                step.error = error;
                                step.bytes = n;
                                step.done = true;
                            });
                        });
                    },
                    written))
            return result;
    } else {
        BodySource& source = *request.bodySource;
        const std::uint64_t total = source.Size();
        // The head and the first body bytes go in one write; later writes
        // reuse the same buffer, so the body is held once, a step at a time.
        std::vector<char> out(bytes.size() + kStepBytes);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        std::size_t filled = bytes.size();
        std::size_t headLeft = bytes.size();  // of the head, not written yet
        std::uint64_t taken = 0;              // body bytes taken from the source
        bool writing = false;
        bool stop = false;  // the answer came, or the read ended: no more is written
        bool shortBody = false;
        bool gaveLess = false;  // the source's last step was short: held back
        auto idleEnd = Clock::now() + s.timeout;
        const auto report = [&] {
            bodyBytesSent = result.bodyBytesSent;
            if (request.progress)
                request.progress(bodyBytesSent);
        };
        const auto settle = [&] {
            c.Close();
            Settle(c.io, [&] { return (writing && !written.done) || (earlyPending && !early.done); });
        };
        startRead(early);
        earlyPending = true;
        for (;;) {
            if (writing && written.done) {
                writing = false;
                const std::size_t ofHead = (std::min)(headLeft, written.bytes);
                headLeft -= ofHead;
                result.bodyBytesSent += written.bytes - ofHead;
                idleEnd = Clock::now() + s.timeout;
                report();
                if (written.error)
                    break;  // what the peer said before it went is read below
                filled = 0;
            }
            if (earlyPending && early.done) {
                earlyPending = false;
                const bool answered = !early.error && parser->is_header_done();
                const int status = answered ? static_cast<int>(parser->get().result_int()) : 0;
                if (answered && status >= 100 && status < 200 && status != 101) {
                    fresh();  // an interim answer: the real one follows
                } else if (early.error || (answered && (parser->is_done() || declaredTooLarge()
                                                        || ((status < 200 || status > 299) && !request.readErrorBodies)))) {
                    // An answer or an end before the whole body went: judged
                    // below, as the answer it is or the failure it is.
                    stop = true;
                    earlyInHand = true;
                }
                if (early.bytes > 0)
                    idleEnd = Clock::now() + s.timeout;
                if (!stop) {
                    early = Step();
                    startRead(early);
                    earlyPending = true;
                }
            }
            if (stop)
                break;
            if (!writing) {
                if (taken < total && filled < out.size()) {
                    const auto want = static_cast<std::size_t>(
                        (std::min)(static_cast<std::uint64_t>(out.size() - filled), total - taken));
                    const std::int64_t n = source.Next(out.data() + filled, want,
                                                       (std::min)(deadline + source.Held(), Clock::now() + kSlice));
                    if (n < 0 || static_cast<std::uint64_t>(n) > want) {
                        shortBody = true;
                        break;
                    }
                    if (n == 0)
                        idleEnd = Clock::now() + s.timeout;  // held back: not the peer's wait
                    gaveLess = static_cast<std::size_t>(n) < want;
                    filled += static_cast<std::size_t>(n);
                    taken += static_cast<std::uint64_t>(n);
                }
                if (filled == 0 && taken == total && headLeft == 0)
                    break;  // all written
                // What a held-back source gave goes at once: no burst saved up.
                if (filled > 0 && (filled == out.size() || taken == total || headLeft > 0 || gaveLess)) {
                    written = Step();
                    writing = true;
                    onStream([&](auto& stream) {
                        asio::async_write(stream, asio::buffer(out.data(), filled),
                                          [&step = written](const error_code& error, std::size_t n) {
                                              step.error = error;
                                              step.bytes = n;
                                              step.done = true;
                                          });
                    });
                }
            }
            const auto now = Clock::now();
            const auto end = deadline + source.Held();
            const Waited why = Due(now, idleEnd, end, cancelled);
            if (why != Waited::Done) {
                settle();
                run.End(why, Stage::Write);
                return result;
            }
            report();
            if (c.io.stopped())
                c.io.restart();
            // Every ready handler; while a write is under way, at most a
            // slice for the next (else the source's wait was the slice).
            if (c.io.poll() == 0 && writing)
                c.io.run_one_until((std::min)({end, idleEnd, now + kSlice}));
        }
        // Stopped with some of the body unwritten: the connection cannot serve again.
        bodyUnfinished = stop && !(!writing && taken == total && filled == 0 && headLeft == 0);
        run.Extend(source.Held());
        if (shortBody) {
            settle();
            result.ending = Ending::Failed;
            result.kind = Kind::Broken;
            result.what = QStringLiteral("the request's body ended after %1 of its %2 bytes").arg(taken).arg(total);
            return result;
        }
        if (stop && writing) {
            // The write still under way is ended by closing: the answer or
            // the end is in hand, and nothing more is read.
            c.Close();
            Settle(c.io, [&written] { return !written.done; });
            written.error = {};
        }
    }
    // A peer that answers and closes before it has read the whole request
    // still gave its answer: read it.
    bool writeFailed = static_cast<bool>(written.error);

    bool answerStarted = false;
    bool headOnly = false;
    bool reserved = false;
    bool cut = false;
    for (;;) {
        Step read;
        if (earlyInHand) {
            read = early;
            earlyInHand = false;
        } else if (!run.Do(c, Stage::Read,
                           [&](Step& step) {
                               // A read begun while the body went out is waited for, not begun again.
                               if (!earlyPending)
                                   startRead(step);
                           },
                           earlyPending ? early : read)) {
            return result;
        } else if (earlyPending) {
            earlyPending = false;
            read = early;
        }
        answerStarted = answerStarted || parser->got_some();
        if (parser->is_header_done())
            result.status = static_cast<int>(parser->get().result_int());
        error_code error = read.error;
        // A TLS peer that closes without its close_notify ends a body read to
        // the close like any other.
        if (error == ssl::error::stream_truncated && parser->is_header_done() && parser->need_eof()) {
            error = {};
            parser->put_eof(error);
        }
        if (error == http::error::header_limit || (error == http::error::buffer_overflow && !parser->is_header_done())) {
            run.TooLarge(QStringLiteral("the answer's header is larger than 64 KiB"), false);
            return result;
        }
        if (error == http::error::buffer_overflow) {
            run.TooLarge(QStringLiteral("a chunk line of the answer is longer than 64 KiB"), false);
            return result;
        }
        if (error == http::error::body_limit && parser->get().body().cut) {
            cut = true;  // as much of a refusal as was asked for
            break;
        }
        if (error == http::error::body_limit) {
            result.status = static_cast<int>(parser->get().result_int());
            takeHead();
            run.TooLarge(QStringLiteral("the answer is larger than 16 MiB"), true);
            return result;
        }
        if (error) {
            if (writeFailed && !answerStarted)
                error = written.error;
            run.Fail(writeFailed && !answerStarted ? Stage::Write : Stage::Read, error, reused, answerStarted);
            return result;
        }
        if (parser->is_header_done()) {
            const int status = result.status;
            if (status >= 100 && status < 200 && status != 101) {
                fresh();  // an interim answer: the real one follows
                continue;
            }
            if ((status < 200 || status > 299) && !request.readErrorBodies) {
                headOnly = true;
                break;
            }
            if (declaredTooLarge()) {
                run.TooLarge(QStringLiteral("the answer is larger than 16 MiB"), true);
                return result;
            }
            // A body of no declared length grows up to the limit in place:
            // address space only, the pages come as it is written, and no
            // copy of a doubling string doubles the peak.
            if (!reserved && !parser->content_length() && !parser->is_done()) {
                const std::size_t bound = parser->get().body().errorBytes;
                parser->get().body().text.reserve(bound > 0 && (status < 200 || status > 299) ? bound : kAnswerLimitBytes);
                reserved = true;
            }
        }
        if (parser->is_done())
            break;
    }

    result.ending = Ending::Answered;
    result.status = static_cast<int>(parser->get().result_int());
    result.early = bodyUnfinished;
    takeHead();
    if (headOnly || bodyUnfinished || cut) {
        connection->Close();
        if (headOnly)
            return result;
    }
    result.body = std::move(parser->get().body().text);
    // A proxy that relays plain HTTP may close after every answer without
    // saying so (tinyproxy does), and a request sent as that close comes is
    // lost: its connection is kept only when its answer says it will be.
    const bool promised = !viaHttpProxy || SaysKeepAlive(result.headers);
    if (!bodyUnfinished && !cut && parser->keep_alive() && promised && !writeFailed && c.buffer.size() == 0)
        Keep(std::move(connection));
    return result;
}

std::string HttpExchange::Result::Header(const std::string& name) const
{
    const CaseLess less;
    for (const auto& [field, value] : headers) {
        if (!less(field, name) && !less(name, field))
            return value;
    }
    return std::string();
}

} // namespace kaduhoz
