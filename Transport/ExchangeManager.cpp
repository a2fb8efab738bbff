/*
 * Sorts requests between two stacks: a GET or POST over http or https with a host and no custom
 * verb becomes an ExchangeReply, the rest go to Qt's own implementation. For a carried request it
 * builds the origin, picks the time-out and looks up the proxy route, then reuses or creates the
 * HttpExchange stored under the resulting key. The map keeps these exchanges for the manager's
 * lifetime.
 */
#include "ExchangeManager.h"

#include "ExchangeReply.h"
#include "HttpExchange.h"
#include "ProxySettings.h"
#include "TransportFactory.h"

#include <cpprest/http_client.h>

#include <QNetworkRequest>
#include <QUrl>

#include <chrono>
#include <stdexcept>

namespace kaduhoz {

namespace {

// Qt's transfer time-out of 0: none.
constexpr std::chrono::hours kNoTimeout{24 * 365};

} // namespace

ExchangeManager::ExchangeManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

ExchangeManager::~ExchangeManager() = default;

QNetworkReply* ExchangeManager::QtStack(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData)
{
    // Qt's stack runs a synchronous request only for the caller that asked
    // it of Qt itself; the transport's callers expect signals from the event loop.
    QNetworkRequest plain(request);
    plain.setAttribute(QNetworkRequest::SynchronousRequestAttribute, QVariant());
    return QNetworkAccessManager::createRequest(operation, plain, outgoingData);
}

QNetworkReply* ExchangeManager::createRequest(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData)
{
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    const bool carried = (operation == GetOperation || operation == PostOperation)
                         && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
                         && !url.host().isEmpty() && !request.attribute(QNetworkRequest::CustomVerbAttribute).isValid();
    if (!carried)
        return QtStack(operation, request, outgoingData);

    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    const QString host = url.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + url.host() + QLatin1Char(']') : url.host();
    const std::string origin = QStringLiteral("%1://%2:%3").arg(scheme, host).arg(port).toStdString();
    // The request's own time-out wins over the manager's; if neither is above 0, a year stands in
    // for none.
    const int ms = request.transferTimeout() > 0 ? request.transferTimeout() : transferTimeout();
    const std::chrono::milliseconds timeout =
        ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::duration_cast<std::chrono::milliseconds>(kNoTimeout);
    const ProxyRule::Route route = ProxySettings::Rule().For(url.toString().toStdString());
    const bool throughHttpProxy = route.error.empty() && route.proxy.IsSet() && scheme == QLatin1String("http");

    // The time-out is fixed in the client's configuration, so it belongs in the key: requests to
    // one origin with 5000 and 30000 ms get separate exchanges.
    const std::string key = TransportFactory::PoolKey(TransportFactory::Leg::PlatformAsync, origin) + '\n'
                            + std::to_string(timeout.count());
    // A miss inserts a null pointer, filled below or erased in the catch; after that erase this
    // reference dangles and must not be used.
    std::shared_ptr<HttpExchange>& exchange = m_exchanges[key];
    if (!exchange) {
        try {
            if (!route.error.empty()) {
                exchange = TransportFactory::Exchange(TransportFactory::Leg::PlatformAsync, origin);
            } else {
                web::http::client::http_client_config config =
                    TransportFactory::CpprestConfig(TransportFactory::Leg::PlatformAsync, origin);
                config.set_timeout(timeout);
                exchange = TransportFactory::Exchange(origin, config);
            }
        } catch (const std::exception&) {
            // An address the client cannot take: Qt's stack words its failure.
            m_exchanges.erase(key);
            return QtStack(operation, request, outgoingData);
        }
    }
    // Read only once no fallback is left: QtStack needs the device with its data still unread.
    const QByteArray body = outgoingData != nullptr ? outgoingData->readAll() : QByteArray();
    // The reply gets its own share of the exchange and the request unchanged, so a synchronous
    // attribute, which QtStack clears, still takes effect there.
    return new ExchangeReply(operation, request, body, exchange, throughHttpProxy, this);
}

} // namespace kaduhoz
