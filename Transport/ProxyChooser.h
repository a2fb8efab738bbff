#pragma once

// The Qt stack's side of the proxy settings: Qt asks it for each request's
// proxy. Internal to the transport.

#include <QNetworkProxyFactory>

namespace kaduhoz {

class ProxyChooser : public QNetworkProxyFactory
{
public:
    // The proxy of the settings for the URL, or none. A setting that does not
    // parse gives a proxy without a host, which fails the request rather than
    // letting it go direct; the transport notes the reason on the reply.
    static QNetworkProxy For(const QUrl& url);

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

} // namespace kaduhoz
