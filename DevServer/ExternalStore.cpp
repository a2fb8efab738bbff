#include "ExternalStore.h"

#include "SigV4.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

namespace kaduhoz {
namespace devserver {

namespace {

namespace http = boost::beast::http;

constexpr std::chrono::seconds kTimeout{120};
constexpr std::uint64_t kMaxBody = std::uint64_t(4) << 30;

// Sends the request on a connected stream and reads the answer into `reply`.
template <typename Stream>
void Exchange(Stream& stream, http::request<http::string_body>& request, bool head, ExternalStore::Reply& reply)
{
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.skip(head);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    reply.status = static_cast<int>(response.result_int());
    reply.etag = std::string(response[http::field::etag]);
    const auto length = response.find(http::field::content_length);
    if (length != response.end()) {
        reply.contentLength = std::stoll(std::string(length->value()));
    }
    reply.body = response.body();
}

// Why the store's certificate was refused, when it was.
QString VerifyFailure(SSL* ssl)
{
    const long result = SSL_get_verify_result(ssl);
    return result == X509_V_OK ? QString()
                               : QStringLiteral("certificate verify failed: ")
                                     + QString::fromUtf8(X509_verify_cert_error_string(result));
}

}  // namespace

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

ExternalStore::Reply ExternalStore::Send(const char* method, const QString& objectKey, const std::string& body) const
{
    Reply reply;
    if (!m_endpointError.isEmpty()) {
        reply.error = m_endpointError;
        return reply;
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

    QString refused;  // why the certificate was refused, if it was
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(m_host, m_port);
        if (m_tls) {
            namespace ssl = boost::asio::ssl;
            ssl::context context(ssl::context::tls_client);
            context.set_default_verify_paths();
            if (!m_options.caFile.isEmpty()) {
                context.load_verify_file(m_options.caFile.toLocal8Bit().toStdString());
            }
            context.set_verify_mode(ssl::verify_peer);
            boost::beast::ssl_stream<boost::beast::tcp_stream> stream(io, context);
            // OpenSSL's own check of the name, so a refusal says which check failed.
            X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
            boost::system::error_code notAnAddress;
            boost::asio::ip::make_address(m_host, notAnAddress);
            if (!notAnAddress) {
                X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str());
            } else {
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), 0);
                SSL_set_tlsext_host_name(stream.native_handle(), m_host.c_str());
            }
            boost::beast::get_lowest_layer(stream).expires_after(kTimeout);
            boost::beast::get_lowest_layer(stream).connect(endpoints);
            try {
                stream.handshake(ssl::stream_base::client);
            } catch (const std::exception&) {
                refused = VerifyFailure(stream.native_handle());
                throw;
            }
            Exchange(stream, request, verb == "HEAD", reply);
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(stream).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                                     ignored);
        } else {
            boost::beast::tcp_stream stream(io);
            stream.expires_after(kTimeout);
            stream.connect(endpoints);
            Exchange(stream, request, verb == "HEAD", reply);
            boost::system::error_code ignored;
            stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
    } catch (const std::exception& e) {
        reply.status = 0;
        reply.error = QStringLiteral("the store at %1 did not answer: %2")
                          .arg(QString::fromStdString(m_hostHeader),
                               refused.isEmpty() ? QString::fromLocal8Bit(e.what()) : refused);
    }
    return reply;
}

}  // namespace devserver
}  // namespace kaduhoz
