#include "ExternalStore.h"

#include "Uninherited.h"

#include "SigV4.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace kaduhoz {
namespace devserver {

namespace {

namespace http = boost::beast::http;

using tcp = boost::asio::ip::tcp;

constexpr std::uint64_t kMaxBody = std::uint64_t(4) << 30;

// Why the store's certificate was refused, when it was.
QString VerifyFailure(SSL* ssl)
{
    const long result = SSL_get_verify_result(ssl);
    return result == X509_V_OK ? QString()
                               : QStringLiteral("certificate verify failed: ")
                                     + QString::fromUtf8(X509_verify_cert_error_string(result));
}

}  // namespace

// Connections the store left open after an answer, newest last, parked on a
// context of their own between exchanges. A parked connection is handed out
// once and only while young: a store closes idle connections on its own
// schedule, and a request on one it has just closed would be lost.
class ExternalStore::IdleConnections {
public:
    static constexpr std::size_t kMost = 16;
    static constexpr std::chrono::seconds kYoungFor{2};

    // Moves a parked connection that still looks open onto `socket` (closed
    // on entry); false when there is none.
    bool Take(tcp::socket& socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_parked.empty()) {
            Parked parked = std::move(m_parked.back());
            m_parked.pop_back();
            if (std::chrono::steady_clock::now() - parked.since > kYoungFor) {
                continue;  // the older ones are older still; each closes as it goes
            }
            boost::system::error_code ec;
            const tcp protocol = parked.protocol;
            const auto handle = parked.socket.release(ec);
            if (ec) {
                continue;
            }
            socket.assign(protocol, handle, ec);
            if (ec) {
                continue;
            }
            if (StillOpen(socket)) {
                return true;
            }
            socket.close(ec);
        }
        return false;
    }

    // Parks a connection after a whole answer; it is closed if it cannot be.
    void Park(tcp::socket& socket)
    {
        boost::system::error_code ec;
        const tcp::endpoint local = socket.local_endpoint(ec);
        if (ec) {
            return;
        }
        const auto handle = socket.release(ec);
        if (ec) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        Parked parked{tcp::socket(m_context), local.protocol(), std::chrono::steady_clock::now()};
        parked.socket.assign(local.protocol(), handle, ec);
        if (ec) {
            return;
        }
        m_parked.push_back(std::move(parked));
        if (m_parked.size() > kMost) {
            m_parked.pop_front();
        }
    }

private:
    struct Parked {
        tcp::socket socket;
        tcp protocol;
        std::chrono::steady_clock::time_point since;
    };

    // Nothing to read and no end seen: a store that closed it would have
    // left the end (or a stray byte) waiting.
    static bool StillOpen(tcp::socket& socket)
    {
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        char byte = 0;
        socket.receive(boost::asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        const bool open = ec == boost::asio::error::would_block;
        socket.non_blocking(false, ec);
        return open;
    }

    std::mutex m_mutex;
    boost::asio::io_context m_context;  // never run: it only holds the parked sockets
    std::deque<Parked> m_parked;        // destroyed before the context
};

ExternalStore::ExternalStore(ExternalStoreOptions options) : m_options(std::move(options))
{
    const QUrl url(m_options.endpoint, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        m_endpointError = QStringLiteral("the store endpoint is not a valid URL");
    } else if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        m_endpointError = QStringLiteral("the store endpoint must be an http:// or https:// URL");
    } else if (m_options.bucket.isEmpty() || m_options.accessKey.isEmpty() || m_options.secretKey.isEmpty()
               || m_options.region.isEmpty()) {
        m_endpointError = QStringLiteral("the store needs a bucket, a region, an access key and a secret key");
    }
    m_host = url.host().toStdString();
    m_tls = url.scheme() == QLatin1String("https");
    m_port = std::to_string(url.port(m_tls ? 443 : 80));
    m_hostHeader = url.port() == -1 ? m_host : m_host + ':' + m_port;
    m_basePath = url.path(QUrl::FullyEncoded).toStdString();
    while (!m_basePath.empty() && m_basePath.back() == '/') {
        m_basePath.pop_back();
    }
    if (!m_tls) {
        m_idle = std::make_shared<IdleConnections>();
    }
}

QString ExternalStore::EndpointError() const
{
    return m_endpointError;
}

QString ExternalStore::BucketUrl() const
{
    QString endpoint = m_options.endpoint;
    while (endpoint.endsWith(QLatin1Char('/'))) {
        endpoint.chop(1);
    }
    return endpoint + QLatin1Char('/') + m_options.bucket;
}

ExternalStore::Reply ExternalStore::Head(const QString& objectKey) const
{
    return Send("HEAD", objectKey, {});
}

ExternalStore::Reply ExternalStore::Get(const QString& objectKey) const
{
    return Send("GET", objectKey, {});
}

ExternalStore::Reply ExternalStore::Put(const QString& objectKey, const std::string& bytes) const
{
    return Send("PUT", objectKey, bytes);
}

ExternalStore::Reply ExternalStore::CreateBucket() const
{
    return Send("PUT", QString(), {});
}

// One request and its answer, every step asynchronous on the caller's
// executor, all of them under one deadline: on a parked connection when
// there is one, else on a new one.
class ExternalStore::Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(const Executor& executor, const ExternalStore& store, http::request<http::string_body> request,
             Done done)
        : m_stream(executor),
          m_resolver(executor),
          m_deadline(executor),
          m_host(store.m_host),
          m_port(store.m_port),
          m_hostHeader(store.m_hostHeader),
          m_tlsWanted(store.m_tls),
          m_caFile(store.m_options.caFile),
          m_idle(store.m_idle),
          m_timeout(std::chrono::milliseconds(std::max(1, store.m_options.timeoutMs))),
          m_request(std::move(request)),
          m_done(std::move(done))
    {
        m_parser.body_limit(kMaxBody);
        m_parser.skip(m_request.method() == http::verb::head);
    }

    void Start()
    {
        m_deadline.expires_after(m_timeout);
        m_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) {
                self->m_timedOut = true;
                self->m_resolver.cancel();
                self->m_stream.cancel();  // the pending step ends with operation_aborted
            }
        });
        if (m_idle && m_idle->Take(m_stream.socket())) {
            m_reused = true;
            Write();
            return;
        }
        Connect();
    }

private:
    using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

    // The connection's set-up: from the store's address to a stream ready
    // for the request, over TLS for an https endpoint.
    void Connect()
    {
        m_resolver.async_resolve(m_host, m_port, [self = shared_from_this()](boost::system::error_code ec,
                                                                             tcp::resolver::results_type results) {
            if (ec) {
                self->Finish(ec);
                return;
            }
            self->m_endpoints.assign(results.begin(), results.end());
            self->ConnectTo(0, boost::asio::error::host_not_found);
        });
    }

    // The addresses in turn, each on a socket of our own making (see
    // Uninherited); the first that takes the connection is used.
    void ConnectTo(std::size_t index, boost::system::error_code last)
    {
        if (index >= m_endpoints.size() || m_timedOut) {
            Finish(m_timedOut ? boost::system::error_code(boost::asio::error::timed_out) : last);
            return;
        }
        boost::system::error_code ec;
        m_stream.close();
        Uninherited::Open(m_stream.socket(), m_endpoints[index].protocol(), ec);
        if (ec) {
            ConnectTo(index + 1, ec);
            return;
        }
        m_stream.async_connect(m_endpoints[index], [self = shared_from_this(), index](boost::system::error_code ec) {
            if (ec) {
                self->ConnectTo(index + 1, ec);
                return;
            }
            if (!self->m_tlsWanted) {
                self->Write();
                return;
            }
            self->Handshake();
        });
    }

    // Certificate and host name are always verified, against the system's
    // CAs and the CA file given.
    void Handshake()
    {
        namespace ssl = boost::asio::ssl;
        boost::system::error_code ec;
        m_context = std::make_unique<ssl::context>(ssl::context::tls_client);
        m_context->set_default_verify_paths(ec);
        if (!ec && !m_caFile.isEmpty()) {
            m_context->load_verify_file(m_caFile.toLocal8Bit().toStdString(), ec);
        }
        if (ec) {
            Finish(ec);
            return;
        }
        m_context->set_verify_mode(ssl::verify_peer);
        m_tls = std::make_unique<TlsStream>(m_stream, *m_context);
        // OpenSSL's own check of the name, so a refusal says which check failed.
        X509_VERIFY_PARAM* param = SSL_get0_param(m_tls->native_handle());
        boost::system::error_code notAnAddress;
        boost::asio::ip::make_address(m_host, notAnAddress);
        if (!notAnAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), 0);
            SSL_set_tlsext_host_name(m_tls->native_handle(), m_host.c_str());
        }
        m_tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                self->m_refused = VerifyFailure(self->m_tls->native_handle());
                self->Finish(ec);
                return;
            }
            self->Write();
        });
    }

    template <typename Stream>
    void WriteOn(Stream& stream)
    {
        http::async_write(stream, m_request, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) {
                self->Failed(ec);
                return;
            }
            self->Read();
        });
    }

    template <typename Stream>
    void ReadOn(Stream& stream)
    {
        http::async_read(stream, m_buffer, m_parser, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) {
                self->Failed(ec);
                return;
            }
            self->Finish(ec);
        });
    }

    void Write()
    {
        if (m_tls) {
            WriteOn(*m_tls);
        } else {
            WriteOn(m_stream);
        }
    }

    void Read()
    {
        if (m_tls) {
            ReadOn(*m_tls);
        } else {
            ReadOn(m_stream);
        }
    }

    // A kept connection the store closed as the request went out: not one
    // byte of an answer came, so the request goes once more on a new one.
    void Failed(boost::system::error_code ec)
    {
        if (m_reused && !m_timedOut && !m_parser.got_some() && m_buffer.size() == 0) {
            m_reused = false;
            boost::system::error_code ignored;
            m_stream.socket().close(ignored);
            Connect();
            return;
        }
        Finish(ec);
    }

    void Finish(boost::system::error_code ec)
    {
        m_deadline.cancel();
        Reply reply;
        if (m_timedOut) {
            reply.error = QStringLiteral("the store at %1 did not answer within %2 s")
                              .arg(QString::fromStdString(m_hostHeader))
                              .arg(std::chrono::duration<double>(m_timeout).count());
        } else if (ec) {
            reply.error = QStringLiteral("the store at %1 did not answer: %2")
                              .arg(QString::fromStdString(m_hostHeader),
                                   m_refused.isEmpty() ? QString::fromLocal8Bit(ec.message().c_str()) : m_refused);
        } else {
            const auto& response = m_parser.get();
            reply.status = static_cast<int>(response.result_int());
            reply.etag = std::string(response[http::field::etag]);
            const auto length = response.find(http::field::content_length);
            if (length != response.end()) {
                reply.contentLength = QByteArray::fromStdString(std::string(length->value())).toLongLong();
            }
            reply.body = response.body();
        }
        if (m_idle && !ec && !m_timedOut && !m_tls && m_parser.is_done() && m_parser.get().keep_alive()
            && m_request.keep_alive()) {
            m_idle->Park(m_stream.socket());
        } else {
            // The whole answer is read, or none will be: the connection goes
            // without a TLS close.
            boost::system::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            m_stream.close();
        }
        Done done = std::move(m_done);
        done(std::move(reply));
    }

    boost::beast::tcp_stream m_stream;
    std::vector<tcp::endpoint> m_endpoints;  // the store's addresses, tried in turn
    tcp::resolver m_resolver;
    boost::asio::steady_timer m_deadline;
    const std::string m_host, m_port, m_hostHeader;
    const bool m_tlsWanted;
    const QString m_caFile;
    std::unique_ptr<boost::asio::ssl::context> m_context;  // outlives m_tls, which uses it
    std::unique_ptr<TlsStream> m_tls;                      // over m_stream; empty for http
    QString m_refused;                                     // why the certificate was refused, if it was
    const std::shared_ptr<IdleConnections> m_idle;         // null over TLS
    bool m_reused = false;                                 // on a parked connection, not yet answered
    const std::chrono::milliseconds m_timeout;
    http::request<http::string_body> m_request;
    boost::beast::flat_buffer m_buffer;
    http::response_parser<http::string_body> m_parser;
    bool m_timedOut = false;
    Done m_done;
};

void ExternalStore::AsyncHead(const Executor& executor, const QString& objectKey, Done done) const
{
    AsyncSend(executor, "HEAD", objectKey, {}, std::move(done));
}

void ExternalStore::AsyncSend(const Executor& executor, const char* method, const QString& objectKey,
                              const std::string& body, Done done) const
{
    if (!m_endpointError.isEmpty()) {
        Reply reply;
        reply.error = m_endpointError;
        boost::asio::post(executor, [done = std::move(done), reply]() { done(reply); });
        return;
    }
    std::string path = m_basePath + '/' + SigV4::UriEncode(m_options.bucket, false);
    if (!objectKey.isEmpty()) {
        path += '/' + SigV4::UriEncode(objectKey, true);
    }
    const std::string verb = method;
    const std::string payloadHash = verb == "PUT"
        ? QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256).toHex().toStdString()
        : std::string(SigV4::kUnsignedPayload);

    http::request<http::string_body> request{http::string_to_verb(verb), path, 11};
    request.set(http::field::host, m_hostHeader);
    for (const auto& [name, value] :
         SigV4::SignRequest(verb, m_hostHeader, path, "", {}, m_options.accessKey, m_options.secretKey.toUtf8(),
                            m_options.region, QDateTime::currentDateTimeUtc(), payloadHash)) {
        request.set(name, value);
    }
    request.body() = body;
    request.prepare_payload();
    std::make_shared<Exchange>(executor, *this, std::move(request), std::move(done))->Start();
}

ExternalStore::Reply ExternalStore::Send(const char* method, const QString& objectKey, const std::string& body) const
{
    // The same exchange, run to its end on a context of this call's own.
    boost::asio::io_context io;
    Reply reply;
    AsyncSend(io.get_executor(), method, objectKey, body, [&reply](Reply answer) { reply = std::move(answer); });
    io.run();
    return reply;
}

}  // namespace devserver
}  // namespace kaduhoz
