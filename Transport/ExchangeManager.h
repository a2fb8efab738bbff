#pragma once

#include <KaduHozTransportExport.h>

#include <QNetworkAccessManager>

#include <map>
#include <memory>
#include <string>

namespace kaduhoz {

class HttpExchange;

// The Qt leg's network manager: its http and https GETs and POSTs go over
// the transport's own client (ExchangeReply), one HttpExchange, and so one
// kept connection, per base address and settings; any other request is Qt's
// as before. Internal to the transport.
class KADUHOZ_TRANSPORT_EXPORT ExchangeManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit ExchangeManager(QObject* parent = nullptr);
    ~ExchangeManager() override;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData = nullptr) override;

private:
    QNetworkReply* QtStack(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData);

    std::map<std::string, std::shared_ptr<HttpExchange>> m_exchanges;
};

} // namespace kaduhoz
