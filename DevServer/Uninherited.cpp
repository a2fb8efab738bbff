/*
 * Opens sockets and files so that the no-inherit mark is set by the creating call itself where the
 * platform allows it, and by a second call straight after where it does not. Both Open overloads
 * get a native handle from NewSocket and give it to the Asio object through Assign. Accept ends in
 * Assign too, except on Windows, where Asio accepts and the inherit flag is cleared on the result.
 */
#include "Uninherited.h"

#include <boost/asio/error.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kaduhoz {
namespace devserver {

namespace {

// Reads the thread's last error, so it has to run directly after the failed call, before another
// system call can overwrite the value.
boost::system::error_code LastError()
{
#ifdef _WIN32
    return {::WSAGetLastError(), boost::asio::error::get_system_category()};
#else
    return {errno, boost::asio::error::get_system_category()};
#endif
}

#if !defined(_WIN32) && (!defined(SOCK_CLOEXEC) || !defined(__linux__))
// For systems without the flags that set it atomically.
void CloseOnExec(int fd)
{
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
#endif

// Writes `ec` on failure only and then returns an invalid handle, so callers clear `ec` first and
// test it instead of the handle.
Uninherited::tcp::socket::native_handle_type NewSocket(const Uninherited::tcp& protocol,
                                                       boost::system::error_code& ec)
{
#ifdef _WIN32
    // Asio's asynchronous operations on Windows use overlapped I/O, which a socket made without
    // WSA_FLAG_OVERLAPPED does not support.
    const SOCKET handle = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        ec = LastError();
    }
    return handle;
#else
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(protocol.family(), SOCK_STREAM, 0);
    if (fd >= 0) {
        CloseOnExec(fd);
    }
#endif
    if (fd < 0) {
        ec = LastError();
    }
    return fd;
#endif
}

// On success the Asio object owns the handle and will close it. When assign fails, for instance
// because the object is already open, ownership stays here and the handle is closed, or it would
// leak.
template <class Socket>
void Assign(Socket& socket, const Uninherited::tcp& protocol, typename Socket::native_handle_type handle,
            boost::system::error_code& ec)
{
    socket.assign(protocol, handle, ec);
    if (ec) {
#ifdef _WIN32
        ::closesocket(handle);
#else
        ::close(handle);
#endif
    }
}

}  // namespace

void Uninherited::Open(tcp::socket& socket, const tcp& protocol, boost::system::error_code& ec)
{
    // An error left from an earlier call would otherwise skip Assign and leak the new handle.
    ec = {};
    const auto handle = NewSocket(protocol, ec);
    if (!ec) {
        Assign(socket, protocol, handle, ec);
    }
}

void Uninherited::Open(tcp::acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec)
{
    ec = {};
    const auto handle = NewSocket(protocol, ec);
    if (!ec) {
        Assign(acceptor, protocol, handle, ec);
    }
}

void Uninherited::Accept(tcp::acceptor& acceptor, tcp::socket& socket, boost::system::error_code& ec)
{
    ec = {};
#ifdef _WIN32
    acceptor.accept(socket, ec);
    if (!ec) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.native_handle()), HANDLE_FLAG_INHERIT, 0);
    }
#else
    // Only an interrupted call goes round again; every other outcome returns.
    for (;;) {
#ifdef __linux__
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
#else
        const int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (fd >= 0) {
            CloseOnExec(fd);
        }
#endif
        if (fd >= 0) {
            // A bare descriptor does not tell Asio its address family, so the protocol is taken
            // from the listening endpoint.
            Assign(socket, acceptor.local_endpoint().protocol(), fd, ec);
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        // A connection reset while it waited is gone: as if none had waited.
        ec = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED
            ? make_error_code(boost::asio::error::would_block)
            : LastError();
        return;
    }
#endif
}

#ifdef _WIN32
void Uninherited::Mark(tcp::socket& socket)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.native_handle()), HANDLE_FLAG_INHERIT, 0);
}
#endif

void Uninherited::OpenForReading(const char* path, boost::beast::http::file_body::value_type& body,
                                 boost::system::error_code& ec)
{
#ifdef _WIN32
    // Handles are made not inheritable unless asked for.
    body.open(path, boost::beast::file_mode::scan, ec);
#else
    ec = {};
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = LastError();
        return;
    }
    boost::beast::file file;
    // The Beast file owns the descriptor from here and closes it, also when reset fails to read
    // the size.
    file.native_handle(fd);
    body.reset(std::move(file), ec);
#endif
}

}  // namespace devserver
}  // namespace kaduhoz
