#pragma once

#include <QString>
#include <QtGlobal>

namespace kaduhoz::test {

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: a socket bound to it that never listens. Holding the port keeps
// every other socket off it, other processes' servers and this process's own
// outgoing connections alike, which a port found free and released cannot
// promise. The socket is not shared (no address reuse) and not inherited by
// child processes.
class ClosedLoopbackPort
{
public:
    ClosedLoopbackPort();  // throws std::runtime_error when no port can be bound
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    // One held until the process ends, for cases that only hand out an address.
    static const ClosedLoopbackPort& ForProcess();

    quint16 Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    QString Url(const QString& path = QString()) const;

    // Hands the bound socket over, for a server that is to open this very
    // port later (listen on it); the port then stays taken all along. -1 once
    // handed over.
    qintptr Take();

private:
    qintptr m_socket = -1;
    quint16 m_port = 0;
};

} // namespace kaduhoz::test
