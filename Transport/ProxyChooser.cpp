#include "ProxyChooser.h"

#include "ProxySettings.h"

#include <QUrl>

namespace kaduhoz {

QNetworkProxy ProxyChooser::For(const QUrl& url)
{
    const ProxyRule::Route route = ProxySettings::Rule().For(url.toString().toStdString());
    if (!route.error.empty())
        return QNetworkProxy(QNetworkProxy::HttpProxy);
    if (!route.proxy.IsSet())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(route.proxy.host), route.proxy.port,
                         QString::fromStdString(route.proxy.user), QString::fromStdString(route.proxy.password));
}

QList<QNetworkProxy> ProxyChooser::queryProxy(const QNetworkProxyQuery& query)
{
    return {For(query.url())};
}

} // namespace kaduhoz
