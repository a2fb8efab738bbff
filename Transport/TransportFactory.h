#pragma once

// The one place where the library's HTTP clients are made and configured, on
// both stacks; every leg asks here instead of building its own.
//
//   CpprestConfig(leg, base)     http_client_config for a client of `base`: the
//                                leg's time-out (and chunk size), the CA file's
//                                certificates, the host identity rule
//                                (HostIdentity), the TLS note (TlsHandshakeNote)
//                                and TCP_NODELAY on its connections.
//   CpprestClient(leg, base)     a client made from it (throws web::uri_exception).
//   PoolKey(leg, base)           the key a leg keeps a client's pool under: it
//                                changes with every setting CpprestConfig reads.
//   Exchange(leg, base)          a blocking client of `base` on the calling
//                                thread (HttpExchange), with CpprestConfig's
//                                settings, for the store's requests and the
//                                storage POST;
//   Exchange(base, config)       the same with the settings of a client made
//                                elsewhere (the blocking callback's).
//   NetworkManager()             the QNetworkAccessManager of the Qt leg
//                                (ExchangeManager, made by NewManager()): its
//                                http and https GETs and POSTs go over an
//                                HttpExchange per base address (ExchangeReply),
//                                with CpprestConfig's settings and the request's
//                                transfer time-out as its wait for progress.
//   Request(url)                 a QNetworkRequest with the CA file's
//                                certificates and the platform's transfer time-out.
//   Get(manager, request)        sends a request on the Qt leg; a reply Qt's
//   Post(manager, request, body) stack carries (another scheme, a manager made
//                                elsewhere) is watched (host identity, TLS
//                                refusals). A POST is never sent twice.
//
// Every client it makes goes through the proxy ProxySettings gives its
// address, if any (cpprest: the client's proxy and credentials; Qt: a proxy
// chooser asked per request). The storage POST's send rate is SendRate's,
// drawn on by the form's body as it is read (HttpExchange::BodySource).
//
// Settings the factory reads live in TransportSettings and ProxySettings.

#include <KaduHozTransportExport.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace web::http::client {
class http_client;
class http_client_config;
}

namespace kaduhoz {

class HttpExchange;

class KADUHOZ_TRANSPORT_EXPORT TransportFactory
{
public:
    enum class Leg {
        Store,             // store lookup and policy request (cpprest)
        Storage,           // the storage POST (HttpExchange, its settings from cpprest's configuration)
        PlatformBlocking,  // the blocking callback (cpprest)
        PlatformAsync,     // the platform's policy and the callback (Qt)
    };

    // The send steps of a cpprest client made for the storage leg: the HTTP
    // library's 64 KiB steps cost a task round trip each. The library's own
    // storage POST goes through HttpExchange, in steps of its own.
    static constexpr std::size_t kStorageChunkBytes = 2 << 20;

    static web::http::client::http_client_config CpprestConfig(Leg leg, const std::string& base);
    static std::shared_ptr<web::http::client::http_client> CpprestClient(Leg leg, const std::string& base);
    static std::string PoolKey(Leg leg, const std::string& base);
    // Throw web::uri_exception or std::invalid_argument for a base address
    // that cannot be one; a proxy setting that does not parse fails every
    // request of the exchange instead of going direct.
    static std::shared_ptr<HttpExchange> Exchange(Leg leg, const std::string& base);
    static std::shared_ptr<HttpExchange> Exchange(const std::string& base,
                                                  const web::http::client::http_client_config& config);

    static std::shared_ptr<QNetworkAccessManager> NetworkManager();
    static QNetworkRequest Request(const QUrl& url);
    static QNetworkReply* Get(QNetworkAccessManager& manager, const QNetworkRequest& request);
    static QNetworkReply* Post(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& body);

    TransportFactory() = delete;

private:
    static QNetworkAccessManager* NewManager();
};

} // namespace kaduhoz
