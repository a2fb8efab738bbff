/*
 * Accepts connections on a loopback socket, asks /proc whether the far end belongs to one given
 * process, and then either relays the bytes to the real server or closes the connection. One
 * acceptor thread judges connections one after another; a connection that passes gets a relay
 * thread, which opens its own connection to the server. The counters, target port and pid are
 * atomics shared with the test's thread. Shutdown goes through a pipe whose byte nobody reads, so
 * it stays readable and wakes each thread waiting in poll.
 */
#include "ProxyOnlyGate.h"

// Linux alone: who owns a connection is read from /proc.
#ifdef __linux__

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kaduhoz::test {

namespace {

quint16 PortOf(int socket, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int rc = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return rc == 0 ? ntohs(address.sin_port) : 0;
}

// The inode of the socket with this local and remote port on 127.0.0.1.
QString InodeOf(quint16 localPort, quint16 remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return QString();
    const QString local = QStringLiteral("0100007F:%1").arg(localPort, 4, 16, QLatin1Char('0')).toUpper();
    const QString remote = QStringLiteral("0100007F:%1").arg(remotePort, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(' ');
        // Field 9 is the inode. The gate's own end of the connection is listed with the two ports
        // swapped, so it does not match here.
        if (fields.size() > 9 && fields[1] == local && fields[2] == remote)
            return fields[9];
    }
    return QString();
}

} // namespace

ProxyOnlyGate::ProxyOnlyGate()
{
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listen, 64) != 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error("the gate cannot listen on 127.0.0.1");
    m_port = PortOf(m_listen, false);
    // Started last, because the thread uses the listening socket and the pipe at once.
    m_acceptor = std::thread([this] { Accept(); });
}

ProxyOnlyGate::~ProxyOnlyGate()
{
    m_stop = true;
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    // With the acceptor gone no relay can be added, so the list taken below is complete.
    m_acceptor.join();
    std::vector<std::thread> relays;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        relays.swap(m_relays);
    }
    for (std::thread& relay : relays)
        relay.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Until this is called the pid is 0, /proc/0/fd/ has no entries and connections are refused.
void ProxyOnlyGate::Open(quint16 serverPort, qint64 proxyPid)
{
    m_serverPort = serverPort;
    m_proxyPid = proxyPid;
}

bool ProxyOnlyGate::FromProxy(int socket) const
{
    // The peer is still connected: its socket is in the proxy's table now.
    const QString inode = InodeOf(PortOf(socket, true), m_port);
    if (inode.isEmpty() || inode == QLatin1String("0"))
        return false;
    const QString target = QStringLiteral("socket:[%1]").arg(inode);
    const QString folder = QStringLiteral("/proc/%1/fd/").arg(m_proxyPid.load());
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[128] = {};
        // readlink adds no terminator, so the text is cut by the returned length.
        const ssize_t n = ::readlink((folder + name).toLocal8Bit().constData(), link, sizeof(link) - 1);
        if (n > 0 && QString::fromLatin1(link, static_cast<int>(n)) == target)
            return true;
    }
    return false;
}

void ProxyOnlyGate::Accept()
{
    while (!m_stop) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            continue;
        const int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            continue;
        if (!FromProxy(client)) {
            ++m_refused;
            ::close(client);
            continue;
        }
        // Counted before the relay reaches the server, so a connection counts as passed even when
        // the server refuses it.
        ++m_passed;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_relays.emplace_back([this, client] { Relay(client); });
    }
}

void ProxyOnlyGate::Relay(int client)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_serverPort.load());
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(client);
        if (server >= 0)
            ::close(server);
        return;
    }
    char buffer[64 * 1024];
    bool open[2] = {true, true};  // client to server, server to client
    const int from[2] = {client, server};
    const int to[2] = {server, client};
    while (!m_stop && (open[0] || open[1])) {
        // poll skips a negative descriptor, so a direction that has ended no longer wakes the
        // loop.
        pollfd fds[3] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN))
            break;
        for (int d = 0; d < 2; ++d) {
            if (!open[d] || !(fds[d].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(from[d], buffer, sizeof(buffer), 0);
            if (n <= 0) {
                // End of data one way is passed on as a half-close; the other direction keeps
                // running, so a client that stops sending still gets its answer.
                open[d] = false;
                ::shutdown(to[d], SHUT_WR);
                continue;
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::send(to[d], buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    // The break leaves the sending loop alone; clearing both flags is what ends
                    // the relay.
                    open[0] = open[1] = false;
                    break;
                }
                sent += w;
            }
        }
    }
    ::close(client);
    ::close(server);
}

} // namespace kaduhoz::test

#endif // __linux__
