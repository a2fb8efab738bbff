#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <vector>

namespace kaduhoz::test {

// A loopback HTTP/1.1 server on the test's own thread that answers every
// request with one fixed status and body, byte for byte (an empty body
// included), and closes the connection. Serves through the event loop that
// the test runs while it waits.
class RawHttpServer : public QObject
{
    Q_OBJECT

public:
    RawHttpServer();
    ~RawHttpServer() override;

    bool Start();               // 127.0.0.1, a free port
    QString Url() const;        // "http://127.0.0.1:<port>"
    void Answer(int status, const QByteArray& body);
    std::vector<QByteArray> RequestHeads() const;  // request line and headers, in arrival order

private:
    void OnConnection();

    QTcpServer m_server;
    int m_status = 200;
    QByteArray m_body;
    std::vector<QByteArray> m_heads;
};

} // namespace kaduhoz::test
