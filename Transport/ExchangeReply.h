#pragma once

#include <KaduHozTransportExport.h>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <chrono>
#include <functional>
#include <memory>

namespace kaduhoz {

class HttpExchange;

// A GET or POST of the Qt leg carried by the transport's own client
// (HttpExchange) on a small pool of the transport's threads, in place of
// Qt's HTTP stack: every byte it reads is bounded, nothing is sent twice, a
// kept connection has TCP_NODELAY, and abort() ends it at once (the exchange
// sees the cancel within its slice). The request's transfer time-out is the
// exchange's wait for progress. A request with
// QNetworkRequest::SynchronousRequestAttribute set is carried on the calling
// thread instead, which waits for it there (abort() cannot reach it then,
// and it ends at the latest 5 s past one transfer time-out); its reply
// finishes from the event loop all the same.
//
// Seen from Qt it is a reply like Qt's own: status, reason and raw headers,
// the body to read, Qt's error codes and texts for the failures, and
// metaDataChanged, readyRead, errorOccurred and finished in Qt's order, all
// on the reply's thread. A gzip or deflate answer is decoded when the
// request did not name its own Accept-Encoding, as Qt did. Internal to the
// transport.
class KADUHOZ_TRANSPORT_EXPORT ExchangeReply : public QNetworkReply
{
    Q_OBJECT

public:
    ExchangeReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QByteArray body,
                  std::shared_ptr<HttpExchange> exchange, bool throughHttpProxy, QObject* parent);
    ~ExchangeReply() override;

    void abort() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 size() const override { return m_body.size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    struct Job;
    struct Answer;

    // The exchange and the decoding of its answer, on the calling thread.
    static Answer Perform(Job& job, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& cancelled);
    void Complete(const Answer& answer);
    void Fail(NetworkError code, const QString& text);

    std::shared_ptr<Job> m_job;
    QByteArray m_body;
    qint64 m_at = 0;
};

} // namespace kaduhoz
