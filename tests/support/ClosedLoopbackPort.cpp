#include "ClosedLoopbackPort.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kaduhoz::test {
namespace {

#ifdef _WIN32
using Descriptor = SOCKET;
const Descriptor kNone = INVALID_SOCKET;

std::string LastError()
{
    return "error " + std::to_string(WSAGetLastError());
}

// Winsock counts its startups, so each socket's WSAStartup is matched by one WSACleanup here.
void CloseDescriptor(qintptr socket)
{
    ::closesocket(static_cast<Descriptor>(socket));
    ::WSACleanup();
}

Descriptor OpenDescriptor()
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("cannot start Winsock");
    const Descriptor socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == kNone) {
        ::WSACleanup();
        return socket;
    }
    // Without it Windows lets a socket with SO_REUSEADDR share the port.
    const BOOL exclusive = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    return socket;
}
#else
using Descriptor = int;
const Descriptor kNone = -1;

std::string LastError()
{
    return std::strerror(errno);
}

void CloseDescriptor(qintptr socket)
{
    ::close(static_cast<Descriptor>(socket));
}

Descriptor OpenDescriptor()
{
#ifdef SOCK_CLOEXEC
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    // Where the flag cannot be given at creation, the descriptor is marked close-on-exec in a
    // second call.
    const Descriptor socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket != kNone)
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    return socket;
#endif
}
#endif

} // namespace

ClosedLoopbackPort::ClosedLoopbackPort()
{
    const Descriptor socket = OpenDescriptor();
    if (socket == kNone)
        throw std::runtime_error("cannot make a socket: " + LastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one.
    address.sin_port = 0;
#ifdef _WIN32
    int length = sizeof address;
#else
    socklen_t length = sizeof address;
#endif
    // bind leaves the port in address at 0; getsockname overwrites it with the chosen one.
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before closing, which may replace the error. The destructor does not run when the
        // constructor throws, so the socket is closed here.
        const std::string error = LastError();
        CloseDescriptor(static_cast<qintptr>(socket));
        throw std::runtime_error("cannot bind a port of 127.0.0.1: " + error);
    }
    m_socket = static_cast<qintptr>(socket);
    m_port = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort()
{
    if (m_socket != -1)
        CloseDescriptor(m_socket);
}

const ClosedLoopbackPort& ClosedLoopbackPort::ForProcess()
{
    static const ClosedLoopbackPort port;
    return port;
}

QString ClosedLoopbackPort::Url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + path;
}

qintptr ClosedLoopbackPort::Take()
{
    // m_port is kept, so Port and Url still answer after the handover.
    const qintptr socket = m_socket;
    m_socket = -1;
    return socket;
}

} // namespace kaduhoz::test
