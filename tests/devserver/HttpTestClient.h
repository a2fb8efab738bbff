#pragma once

// A small blocking HTTP/1.1 client over loopback for the emulator's tests:
// byte-exact requests, keep-alive, and raw socket access for the cases a
// library client would hide (100-continue, a connection cut by the server).

#include <QtGlobal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz::devserver::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The control routes' secret of the servers the tests make (TestOptions());
// Send adds it to a request under /__dev/ that does not carry the header.
constexpr char kControlHeader[] = "X-Devserver-Control";
constexpr char kControlSecret[] = "test-control-secret";

struct HttpReply {
    bool ok = false;              // a whole response arrived
    std::string error;            // why not, when !ok
    int status = 0;
    HeaderList headers;
    std::string body;
    std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
    bool HasHeader(const std::string& name) const;
};

class HttpConnection {
public:
    explicit HttpConnection(quint16 port);

    bool IsOpen() const;

    // Sends one request (Host and Content-Length are added, and under /__dev/
    // the control secret) and reads the answer.
    HttpReply Send(const std::string& method, const std::string& target, const HeaderList& headers = {},
                   const std::string& body = {});

    // Writes raw bytes; false if the connection refused them.
    bool WriteRaw(const std::string& bytes);
    // Reads one response (interim 1xx answers included); `toHead`: the answer to a HEAD.
    HttpReply ReadResponse(bool toHead = false);
    // True when the server closed the connection without sending anything more.
    bool ClosedByPeer();

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
    quint16 m_port;
};

// One request on a connection of its own.
HttpReply Request(quint16 port, const std::string& method, const std::string& target,
                  const HeaderList& headers = {}, const std::string& body = {});

// A multipart/form-data body in the library's byte format: text fields, then
// file parts named "file", then the closing delimiter with no CRLF after it.
std::string BuildForm(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& boundary = "9431149156168");

std::string FormContentType(const std::string& boundary = "9431149156168");

}  // namespace kaduhoz::devserver::test
