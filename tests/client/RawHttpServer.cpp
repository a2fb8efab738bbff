/*
 * Collects each loopback request until its head and declared body are in, records the head and
 * replies with the stored status and body. Qt signals drive all of it, so nothing is served until
 * the thread's event loop runs. The status and body are read when a request completes, not when
 * its connection opens, so Answer must come before that point.
 */
#include "RawHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

namespace kaduhoz::test {

namespace {

QByteArray Reason(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

RawHttpServer::RawHttpServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &RawHttpServer::OnConnection);
}

RawHttpServer::~RawHttpServer() = default;

bool RawHttpServer::Start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString RawHttpServer::Url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void RawHttpServer::Answer(int status, const QByteArray& body)
{
    m_status = status;
    m_body = body;
}

std::vector<QByteArray> RawHttpServer::RequestHeads() const
{
    return m_heads;
}

void RawHttpServer::OnConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection())
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // One request can arrive in several pieces, so the bytes must outlive a single readyRead;
        // each connection has its own buffer, held by its lambda.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            const int headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
            {
                return;
            }
            const QByteArray head = buffer->left(headEnd);
            // Stays 0 for a request without the header, such as a GET, which is then complete at
            // the blank line.
            int contentLength = 0;
            for (const QByteArray& line : head.split('\n'))
            {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.toLower().startsWith("content-length:"))
                {
                    contentLength = trimmed.mid(15).trimmed().toInt();
                }
            }
            // The 4 counts the blank line's "\r\n\r\n": with headEnd 100 and a length of 20, the
            // request waits until 124 bytes are in.
            if (buffer->size() < headEnd + 4 + contentLength)
            {
                return;
            }
            m_heads.push_back(head);
            buffer->clear();
            QByteArray answer = "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + Reason(m_status) + "\r\n";
            answer += "Content-Type: application/json\r\n";
            answer += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
            answer += "Connection: close\r\n\r\n";
            answer += m_body;
            socket->write(answer);
            // Qt sends the bytes still waiting to be written before it closes, so the answer goes
            // out whole.
            socket->disconnectFromHost();
        });
    }
}

} // namespace kaduhoz::test
