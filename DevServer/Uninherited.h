#pragma once

// Sockets and files of the server that a process started meanwhile does not
// inherit. An embedding that starts processes of its own (the command line's
// workers) would otherwise hand them the listening socket, the open
// connections and the files: the port would accept connections after the
// server's own process had gone, and nothing would answer them. Made so
// when they are opened, not marked afterwards, since another thread of the
// process may start a program at any moment.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/system/error_code.hpp>

namespace kaduhoz {
namespace devserver {

class Uninherited {
public:
    using tcp = boost::asio::ip::tcp;

    // Opens the socket for the protocol (it must be closed).
    static void Open(tcp::socket& socket, const tcp& protocol, boost::system::error_code& ec);
    static void Open(tcp::acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec);

    // Takes one waiting connection from a non-blocking acceptor into
    // `socket` (closed); would_block when none is waiting.
    static void Accept(tcp::acceptor& acceptor, tcp::socket& socket, boost::system::error_code& ec);

#ifdef _WIN32
    // A socket Asio accepted: not inherited from here on.
    static void Mark(tcp::socket& socket);
#endif

    // Opens a file to be sent as a body.
    static void OpenForReading(const char* path, boost::beast::http::file_body::value_type& body,
                               boost::system::error_code& ec);

    Uninherited() = delete;
};

}  // namespace devserver
}  // namespace kaduhoz
