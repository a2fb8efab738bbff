#pragma once

// One accepted connection: reads requests (HTTP/1.1 keep-alive, Expect:
// 100-continue), records them, lets the router answer, and carries out the
// connection-level faults (cut mid-body, slow answers). Every step is an
// asynchronous operation on the server's io_context; at most one is pending
// per session, so its members need no lock.

#include "DevServer.h"
#include "RequestRouter.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kaduhoz {
namespace devserver {

class ServerState;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // Storage bodies up to this size are accepted (the benchmarks post 512 MiB).
    static constexpr std::uint64_t kMaxStorageBody = 8ull * 1024 * 1024 * 1024;

    HttpSession(boost::asio::ip::tcp::socket socket, ServerState& state, const RequestRouter& router);

    void Start();

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    void ReadHeader();
    void OnHeader(boost::beast::error_code ec);
    void SendContinue(void (HttpSession::*next)());
    void ReadBody();
    void ReadBodyDirect();
    void OnBody(boost::beast::error_code ec);
    void ReadUntilCut();
    void Answer(RequestRouter::Response response);
    void SendResponse();
    void Close();
    RecordedRequest RecordOf(const std::string* body) const;
    const std::string& Body() const;

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;           // the request being read
    ServerState& m_state;                     // not owned; outlives the session
    const RequestRouter& m_router;            // not owned; outlives the session
    Faults m_faults;                          // taken when the request's header arrived
    RequestRouter::Role m_role = RequestRouter::Role::Unknown;
    unsigned m_version = 11;
    bool m_keepAlive = false;
    std::uint64_t m_cutRemaining = 0;         // body bytes still to read before cutting
    std::vector<char> m_scratch;              // discarded body bytes of a cut request
    bool m_direct = false;                    // the body is read into m_body, not by the parser
    std::string m_body;                       // a large upload, read straight from the socket
    RequestRouter::Response m_pending;        // answer waiting for its delay
    boost::beast::http::response<boost::beast::http::empty_body> m_continue;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
};

}  // namespace devserver
}  // namespace kaduhoz
