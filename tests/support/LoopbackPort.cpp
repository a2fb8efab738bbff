/*
 * Takes an ephemeral port from the system through a short-lived listening socket, and throws with
 * Qt's error text if that bind fails.
 */
#include "LoopbackPort.h"

#include <QHostAddress>
#include <QTcpServer>

#include <stdexcept>

namespace kaduhoz::test {

quint16 FreeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot bind a loopback port: " + server.errorString().toStdString());
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace kaduhoz::test
