#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kaduhoz::test {

class ClosedLoopbackPort;

// A raw HTTP/1.1 server on 127.0.0.1 whose every answer a test scripts, down
// to the bytes and their timing: answers that close mid-body, trickle, lie
// about their length or never come. Each connection has a thread of its own,
// so it serves callers that block the test's thread; connections are kept
// alive until the script closes them or the client goes.
class ScriptedHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string target;  // path and query as received
        std::vector<std::pair<std::string, std::string>> headers;
        std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
        std::uint64_t ContentLength() const;
        int connection = 0;  // 1 for the first connection accepted, and so on
        int index = 0;       // 0 for the first request the server received, and so on
    };

    // One connection, as the script sees it while it handles a request.
    class Exchange
    {
    public:
        const Request& request() const { return m_request; }
        // Reads up to n bytes of the body (all of what remains when n is 0);
        // false when the peer went away first.
        bool ReadBody(std::string& out, std::uint64_t n = 0);
        std::uint64_t BodyLeft() const { return m_bodyLeft; }
        // Sends bytes as they are; false when the peer closed the connection.
        bool Send(const std::string& bytes);
        // A whole answer with Content-Length, after reading what is left of
        // the body.
        bool Reply(int status, const std::string& body = std::string(),
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
        void Close();  // the connection ends after the script returns
        bool Closed() const { return m_closed; }

    private:
        friend class ScriptedHttpServer;
        Exchange(int fd, std::string& buffer, Request request);
        int m_fd;
        std::string& m_buffer;  // bytes read past the head
        Request m_request;
        std::uint64_t m_bodyLeft = 0;
        bool m_closed = false;
    };

    using Script = std::function<void(Exchange&)>;

    // Listens on a free port of 127.0.0.1; throws when it cannot.
    explicit ScriptedHttpServer(Script script);
    // Listens on the port `closed` held until now, which it takes over: a
    // port refused until this moment, with no gap another socket could use.
    ScriptedHttpServer(Script script, ClosedLoopbackPort& closed);
    ~ScriptedHttpServer();                        // closes every connection and joins its thread
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::string Url() const;  // "http://127.0.0.1:<port>"
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }
    std::vector<Request> Requests() const;

private:
    void Listen(int fd);
    void Accept();
    void Serve(int fd, int connection);

    Script m_script;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;  // guards the members below
    std::vector<Request> m_requests;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

} // namespace kaduhoz::test
