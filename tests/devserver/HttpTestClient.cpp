/*
 * Implements a blocking HTTP/1.1 client whose requests are assembled by hand as text, while
 * responses are parsed by Boost.Beast. Request opens a connection for a single Send, which writes
 * through WriteRaw and then calls ReadResponse. Tests that need odd timing call those two
 * directly. Errors come back as values: a false result, or a reply with ok unset and error filled.
 */
#include "HttpTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>

namespace kaduhoz::devserver::test {

namespace http = boost::beast::http;

namespace {

// The casts matter, since tolower is undefined for a negative char.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The first match wins. An absent header and an empty one look the same here; HasHeader tells them
// apart.
std::string HttpReply::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

bool HttpReply::HasHeader(const std::string& name) const
{
    for (const auto& header : headers) {
        if (SameName(header.first, name)) {
            return true;
        }
    }
    return false;
}

// A failed connect is not reported here; it shows when the first write or read fails.
HttpConnection::HttpConnection(quint16 port) : m_socket(m_io), m_port(port)
{
    boost::system::error_code ec;
    m_socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
}

// Reflects the local handle only. ClosedByPeer finds out whether the server has hung up.
bool HttpConnection::IsOpen() const
{
    return m_socket.is_open();
}

HttpReply HttpConnection::Send(const std::string& method, const std::string& target, const HeaderList& headers,
                               const std::string& body)
{
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    bool control = target.rfind("/__dev/", 0) == 0;
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
        // A control header from the caller, even an empty one, suppresses the automatic secret, so
        // tests can send a wrong one.
        control = control && !SameName(name, kControlHeader);
    }
    if (control) {
        raw += std::string(kControlHeader) + ": " + kControlSecret + "\r\n";
    }
    // An empty POST or PUT still sends Content-Length: 0, while an empty GET sends none.
    if (!body.empty() || method == "POST" || method == "PUT") {
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n";
    raw += body;
    if (!WriteRaw(raw)) {
        HttpReply reply;
        reply.error = "write failed";
        return reply;
    }
    return ReadResponse(method == "HEAD");
}

bool HttpConnection::WriteRaw(const std::string& bytes)
{
    boost::system::error_code ec;
    boost::asio::write(m_socket, boost::asio::buffer(bytes), ec);
    return !ec;
}

HttpReply HttpConnection::ReadResponse(bool toHead)
{
    HttpReply reply;
    http::response_parser<http::string_body> parser;
    parser.skip(toHead);  // an answer to HEAD has no body, whatever its Content-Length says
    // Raises Beast's default limit for response bodies to 1 GiB.
    parser.body_limit(1024ull * 1024 * 1024);
    boost::system::error_code ec;
    // Bytes read past this response stay in m_buffer for the next call, so consecutive responses
    // must share the buffer.
    http::read(m_socket, m_buffer, parser, ec);
    if (ec) {
        reply.error = ec.message();
        return reply;
    }
    const auto& message = parser.get();
    reply.ok = true;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = message.body();
    return reply;
}

bool HttpConnection::ClosedByPeer()
{
    // Buffered bytes mean the server did send something more, so the socket need not be asked.
    if (m_buffer.size() > 0) {
        return false;
    }
    char byte = 0;
    boost::system::error_code ec;
    // Blocks until a byte arrives or the connection ends. A byte that does arrive is consumed, so
    // do not read a response afterwards.
    const std::size_t n = m_socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

HttpReply Request(quint16 port, const std::string& method, const std::string& target, const HeaderList& headers,
                  const std::string& body)
{
    HttpConnection connection(port);
    return connection.Send(method, target, headers, body);
}

// Names and values are inserted unescaped, so they must not contain quotes or the boundary where
// these would break the format. With no fields and no files the result is just the closing
// delimiter.
std::string BuildForm(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<std::pair<std::string, std::string>>& files, const std::string& boundary)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for (const auto& [fileName, bytes] : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName
            + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    }
    body += "--" + boundary + "--";
    return body;
}

// Must be given the same boundary as BuildForm, or the server cannot find the parts.
std::string FormContentType(const std::string& boundary)
{
    return "multipart/form-data; boundary=" + boundary;
}

}  // namespace kaduhoz::devserver::test
