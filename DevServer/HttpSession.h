#pragma once

// One accepted connection: reads requests (HTTP/1.1 keep-alive, Expect:
// 100-continue), records them, lets the router answer, and carries out the
// connection-level faults (cut mid-body, slow answers). Every step is an
// asynchronous operation on the session's strand; at most one is pending, so
// its members need no lock. Memory per session stays small: small bodies grow
// as their bytes arrive, storage bodies go to a file, and a connection that
// sends or takes nothing for the idle time-out is closed.

#include "DevServer.h"
#include "RequestRouter.h"
#include "StorageReceiver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kaduhoz {
namespace devserver {

class ConnectionTable;
class ServerState;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    struct Limits {
        std::uint64_t maxStorageBody = 0;      // a storage body declared or grown past this answers 413
        std::chrono::milliseconds idleTimeout{0};  // no byte in or out for this long closes the connection
        // A body must bring at least this many bytes in each window (or what
        // is left of it), else the connection is closed; 0: no such check.
        std::uint64_t minBodyBytesPerSecond = 0;
        std::chrono::milliseconds rateWindow{10000};
    };

    // `tls`: serve HTTPS with this context (not owned; outlives the session), else plain HTTP.
    // `table`: where the session is listed while it lives (not owned; outlives it), or null.
    HttpSession(boost::asio::ip::tcp::socket socket, ServerState& state, const RequestRouter& router, Limits limits,
                boost::asio::ssl::context* tls, ConnectionTable* table = nullptr);
    ~HttpSession();

    void Start();
    // Waiting for a request, or reading its header: may be let go for another connection.
    bool Idle() const { return m_idle.load(); }
    // Closes the connection if it is still idle when its strand gets to it; from any thread.
    void Evict();

private:
    // A request body that grows as its bytes arrive (Beast's string body
    // reserves what the Content-Length header declares before a byte of it is
    // there), or, once a storage receiver is set, goes to it piece by piece.
    struct RequestBody {
        struct value_type {
            std::string text;
            StorageReceiver* receiver = nullptr;  // not owned
        };
        class reader {
        public:
            template <bool isRequest, class Fields>
            reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body)
            {
            }
            void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
            template <class Buffers>
            std::size_t put(const Buffers& buffers, boost::beast::error_code& ec)
            {
                std::size_t taken = 0;
                for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                    const std::string_view bytes(static_cast<const char*>(buffer.data()), buffer.size());
                    if (m_body.receiver) {
                        m_body.receiver->Write(bytes);
                    } else {
                        m_body.text.append(bytes);
                    }
                    taken += buffer.size();
                }
                ec = {};
                return taken;
            }
            void finish(boost::beast::error_code& ec) { ec = {}; }

        private:
            value_type& m_body;
        };
    };

    using Parser = boost::beast::http::request_parser<RequestBody>;
    using FileResponse = boost::beast::http::response<boost::beast::http::file_body>;

    using Stream = std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>>;
    static Stream MakeStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
    boost::beast::tcp_stream& Tcp();
    // Runs `f` with the connection's stream, plain or TLS.
    template <class F>
    void WithStream(F&& f)
    {
        std::visit(std::forward<F>(f), m_stream);
    }

    void OnHandshake(boost::beast::error_code ec);
    void ReadHeader();
    void OnHeader(boost::beast::error_code ec);
    void SendContinue(void (HttpSession::*next)());
    void ReadBody();
    void ReceiveStorage();
    void ReadStorageChunk();
    void ReadStorageChunked();
    void OnBody(boost::beast::error_code ec);
    void ReadUntilCut();
    void Answer(RequestRouter::Response response);
    void SendResponse();
    void SendFile();
    void AfterResponse(boost::beast::error_code ec);
    void Linger();
    void Drain();
    void Close();
    void Arm();
    // The body's rate check: started when its bytes begin, fed with them, stopped at its end.
    void StartBodyClock();
    void CountBody(std::size_t bytes);
    void StopBodyClock();
    void ArmBodyClock();
    RecordedRequest RecordOf(bool withBody) const;

    Stream m_stream;
    boost::asio::steady_timer m_timer;
    boost::asio::steady_timer m_rateTimer;    // the body's rate window
    ConnectionTable* m_table;                 // not owned; may be null
    std::atomic<bool> m_idle{true};
    bool m_bodyClock = false;                 // a body is being read and its rate checked
    std::uint64_t m_windowBytes = 0;          // body bytes of the current window
    std::uint64_t m_bodyBytes = 0;            // body bytes of the request so far
    boost::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;           // the request being read
    ServerState& m_state;                     // not owned; outlives the session
    const RequestRouter& m_router;            // not owned; outlives the session
    const Limits m_limits;
    Faults m_faults;                          // taken when the request's header arrived
    RequestRouter::Role m_role = RequestRouter::Role::Unknown;
    unsigned m_version = 11;
    bool m_keepAlive = false;
    bool m_bodyUnread = false;                // answered before the body was read: linger before closing
    std::uint64_t m_cutRemaining = 0;         // body bytes still to read before cutting, or to drop before closing
    std::uint64_t m_bodyRemaining = 0;        // storage body bytes still to read (known length)
    std::vector<char> m_chunk;                // storage body bytes on their way to the receiver
    std::unique_ptr<StorageReceiver> m_receiver;  // the storage upload being read
    RequestRouter::Response m_pending;        // answer waiting for its delay
    boost::beast::http::response<boost::beast::http::empty_body> m_continue;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
    std::optional<FileResponse> m_fileResponse;  // a stored object being sent
    std::optional<boost::beast::http::response_serializer<boost::beast::http::file_body>> m_fileWriter;
};

}  // namespace devserver
}  // namespace kaduhoz
