#include "TransportFactory.h"

#include "AnswerLimit.h"
#include "CaBundle.h"
#include "ExchangeManager.h"
#include "ExchangeReply.h"
#include "HostIdentity.h"
#include "HttpExchange.h"
#include "OnceOnlyBody.h"
#include "ProxyChooser.h"
#include "ProxySettings.h"
#include "SslErrorNote.h"
#include "TlsHandshakeNote.h"
#include "TransportSettings.h"

#include <cpprest/http_client.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <system_error>
#include <limits>

#if !defined(_WIN32) || defined(CPPREST_FORCE_HTTP_CLIENT_ASIO)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#define KADUHOZ_TRANSPORT_ASIO 1
#endif

namespace kaduhoz {

namespace {

std::chrono::milliseconds TimeoutOf(TransportFactory::Leg leg)
{
    switch (leg) {
    case TransportFactory::Leg::Store: return TransportSettings::StoreTimeout();
    case TransportFactory::Leg::Storage: return TransportSettings::StorageTimeout();
    case TransportFactory::Leg::PlatformBlocking: return std::chrono::seconds(30);  // the HTTP library's own
    case TransportFactory::Leg::PlatformAsync: return TransportSettings::PlatformRequestTimeout();
    }
    return std::chrono::seconds(30);
}

#ifdef KADUHOZ_TRANSPORT_ASIO
// A kept connection would otherwise hold the body back behind the headers
// until the peer's delayed ACK (Nagle). A fresh socket is not open yet when
// the library calls this; it gets the option from its second request on.
void NoDelay(boost::asio::ip::tcp::socket& socket)
{
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}
#endif

// Identity check and the CA file's certificates, then Qt's own checks.
void WatchIdentity(QNetworkReply* reply)
{
    // Qt's stack holds the request back while this runs (a blocking
    // connection across its threads): the abort reaches it before the
    // request is written, and closes the connection, which an unfinished
    // reply's abort always does.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply]() {
        const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
        const QString host = HostIdentity::Bare(reply->url().host());
        if (HostIdentity::Matches(peer, host))
            return;
        SslErrorNote::Note(*reply, TlsHandshakeNote::CertificateForOtherName(HostIdentity::NamesOf(peer), host));
        reply->abort();
    });
    SslErrorNote::Watch(reply);
    // Qt's HTTP thread stops reading once this much waits unread in the
    // reply, so a flood cannot pile up far past the answer limit before the
    // reply's owner sees it and aborts. Twice the limit: Qt fills the buffer
    // in blocks, and stopped short of a limit plus a little (at the limit
    // itself, where nothing tells the owner it is over).
    reply->setReadBufferSize(static_cast<qint64>(kAnswerLimitBytes) * 2);
}

// The proxy the settings give this base address; an error in the route is
// thrown as the request's failure, never sent direct.
void SetProxy(web::http::client::http_client_config& config, const std::string& base)
{
    const ProxyRule::Route route = ProxySettings::Rule().For(base);
    if (!route.error.empty())
        throw web::http::http_exception(std::make_error_code(std::errc::invalid_argument), route.error);
    if (!route.proxy.IsSet())
        return;
    web::web_proxy proxy(web::uri(utility::conversions::to_string_t(route.proxy.Address())));
    if (!route.proxy.user.empty() || !route.proxy.password.empty())
        proxy.set_credentials(web::credentials(utility::conversions::to_string_t(route.proxy.user),
                                               utility::conversions::to_string_t(route.proxy.password)));
    config.set_proxy(proxy);
}

// Any reply meets the route's error, if it has one, with the reason noted.
void NoteProxyError(QNetworkReply& reply)
{
    const ProxyRule::Route route = ProxySettings::Rule().For(reply.url().toString().toStdString());
    if (!route.error.empty())
        SslErrorNote::Note(reply, QString::fromStdString(route.error));
}

} // namespace

web::http::client::http_client_config TransportFactory::CpprestConfig(Leg leg, const std::string& base)
{
    web::http::client::http_client_config config;
    config.set_timeout(TimeoutOf(leg));
    SetProxy(config, base);
    if (leg == Leg::Storage)
        config.set_chunksize(kStorageChunkBytes);
#ifdef KADUHOZ_TRANSPORT_ASIO
    QString host;
    bool secure = false;
    try {
        const web::uri uri(utility::conversions::to_string_t(base));
        host = QString::fromStdString(utility::conversions::to_utf8string(uri.host()));
        secure = uri.scheme() == U("https");
    } catch (const web::uri_exception&) {
        // The client's own constructor refuses it.
    }
    const std::shared_ptr<const CaBundle> trusted = TransportSettings::CaCertificates();
    config.set_ssl_context_callback([trusted, host](boost::asio::ssl::context& context) {
        if (trusted)
            trusted->TrustIn(context.native_handle());
        HostIdentity::Require(context.native_handle(), host);
    });
    // Through a proxy an https connection starts as the plain socket of its
    // tunnel and is a TLS stream once reused: the handle's type is not known.
    const bool tunnelled = secure && config.proxy().is_specified();
    config.set_nativehandle_options([secure, tunnelled](web::http::client::native_handle handle) {
        if (tunnelled)
            return;
        if (secure)
            NoDelay(static_cast<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>*>(handle)->next_layer());
        else
            NoDelay(*static_cast<boost::asio::ip::tcp::socket*>(handle));
    });
#else
    (void)base;
#endif
    TlsHandshakeNote::Watch(config);
    return config;
}

std::shared_ptr<web::http::client::http_client> TransportFactory::CpprestClient(Leg leg, const std::string& base)
{
    return std::make_shared<web::http::client::http_client>(web::uri(utility::conversions::to_string_t(base)),
                                                            CpprestConfig(leg, base));
}

std::string TransportFactory::PoolKey(Leg leg, const std::string& base)
{
    const std::shared_ptr<const CaBundle> trusted = TransportSettings::CaCertificates();
    // The proxy's password only as a hash: the key is no place for it.
    const ProxyRule::Route route = ProxySettings::Rule().For(base);
    const std::string proxy = route.proxy.Loggable() + ' ' + std::to_string(std::hash<std::string>()(route.proxy.password))
                              + ' ' + route.error;
    return std::to_string(static_cast<int>(leg)) + ' ' + std::to_string(TimeoutOf(leg).count()) + ' '
           + std::to_string(reinterpret_cast<std::uintptr_t>(trusted.get())) + ' ' + proxy + '\n' + base;
}

std::shared_ptr<HttpExchange> TransportFactory::Exchange(Leg leg, const std::string& base)
{
    const ProxyRule::Route route = ProxySettings::Rule().For(base);
    if (!route.error.empty()) {
        web::http::client::http_client_config config;
        config.set_timeout(TimeoutOf(leg));
        return std::make_shared<HttpExchange>(base, config, route.error);
    }
    return std::make_shared<HttpExchange>(base, CpprestConfig(leg, base));
}

std::shared_ptr<HttpExchange> TransportFactory::Exchange(const std::string& base,
                                                         const web::http::client::http_client_config& config)
{
    return std::make_shared<HttpExchange>(base, config);
}

QNetworkAccessManager* TransportFactory::NewManager()
{
    // Its http and https GETs and POSTs go over HttpExchange; the rest is Qt's.
    auto* manager = new ExchangeManager;
    // Asked for every Qt request, so a change of the settings applies from the next one.
    manager->setProxyFactory(new ProxyChooser);  // owned by the manager
    return manager;
}

std::shared_ptr<QNetworkAccessManager> TransportFactory::NetworkManager()
{
    return std::shared_ptr<QNetworkAccessManager>(NewManager());
}

QNetworkRequest TransportFactory::Request(const QUrl& url)
{
    QNetworkRequest request(url);
    if (const std::shared_ptr<const CaBundle> trusted = TransportSettings::CaCertificates()) {
        QSslConfiguration configuration = request.sslConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + trusted->QtCertificates());
        request.setSslConfiguration(configuration);
    }
    // Qt answers a proxy's challenge by sending the request again, which a
    // POST's body may not be: plain requests through a proxy with a user
    // carry its credentials from the first. (A CONNECT is answered before
    // any request goes into its tunnel.)
    const ProxyRule::Route route = ProxySettings::Rule().For(url.toString().toStdString());
    if (route.proxy.IsSet() && !route.proxy.user.empty() && url.scheme().toLower() == QLatin1String("http")) {
        const QByteArray credentials = QByteArray::fromStdString(route.proxy.user + ':' + route.proxy.password);
        request.setRawHeader("Proxy-Authorization", "Basic " + credentials.toBase64());
    }
    const long long ms = TransportSettings::PlatformRequestTimeout().count();
    request.setTransferTimeout(static_cast<int>(std::min<long long>(ms, (std::numeric_limits<int>::max)())));
    return request;
}

QNetworkReply* TransportFactory::Get(QNetworkAccessManager& manager, const QNetworkRequest& request)
{
    QNetworkReply* reply = manager.get(request);
    // The exchange checks and words all of it itself.
    if (qobject_cast<ExchangeReply*>(reply) != nullptr)
        return reply;
    WatchIdentity(reply);
    NoteProxyError(*reply);
    return reply;
}

QNetworkReply* TransportFactory::Post(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& body)
{
    QNetworkRequest sized(request);
    sized.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    if (qobject_cast<ExchangeManager*>(&manager) != nullptr) {
        // Sent once, on the manager's kept connection with TCP_NODELAY; the
        // body cannot be sent twice by Qt either, should Qt carry it.
        auto* device = new OnceOnlyBody(body);
        QNetworkReply* reply = manager.post(sized, device);
        device->setParent(reply);
        if (qobject_cast<ExchangeReply*>(reply) != nullptr)
            return reply;
        WatchIdentity(reply);
        NoteProxyError(*reply);
        return reply;
    }
    // A manager of Qt's own: the POST on a manager of the transport, on a
    // connection that goes with the reply (Qt's kept ones hold the body back
    // for the peer's delayed ACK: no TCP_NODELAY).
    QNetworkAccessManager* own = NewManager();
    auto* device = new OnceOnlyBody(body);
    QNetworkReply* reply = own->post(sized, device);
    device->setParent(reply);  // read until the reply ends
    QObject::connect(reply, &QObject::destroyed, own, &QObject::deleteLater);
    WatchIdentity(reply);
    NoteProxyError(*reply);
    return reply;
}

} // namespace kaduhoz
