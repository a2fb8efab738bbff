#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kaduhoz::test {

// A loopback TCP server on a thread of its own that records every byte it
// receives and plays a script per connection. Unlike RawHttpServer it keeps
// serving while the test's thread is blocked in a call, so it suits the
// blocking sender as well as the event loop.
class ScriptedServer
{
public:
    // One accepted connection, handed to the script after the request head
    // (and a body of the declared Content-Length) has arrived.
    class Connection
    {
    public:
        // False once the peer is gone or the server stops.
        bool Send(const std::string& bytes);
        // Sleeps, but wakes early when the server stops; false then.
        bool Pause(std::chrono::milliseconds duration);
        // Holds the connection open, reading whatever comes, until the server stops.
        void HoldUntilStopped();
        // The same, but returns as soon as the peer closes: true then, false
        // when the server stops first.
        bool HoldUntilPeerCloses();
        // Waits for the next request on this connection (kept alive): false
        // once the peer closes it or the server stops.
        bool NextRequest();

    private:
        friend class ScriptedServer;
        Connection(ScriptedServer& server, int socket) : m_server(server), m_socket(socket) {}
        ScriptedServer& m_server;
        int m_socket;
    };
    using Script = std::function<void(Connection&)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();  // stops the scripts, closes every connection, joins
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool Start();             // 127.0.0.1, a free port
    std::string Url() const;  // "http://127.0.0.1:<port>"
    int Port() const { return m_port; }

    std::string Received() const;  // every byte of every connection, in arrival order
    int Connections() const { return m_connections.load(); }
    // Connections whose script has ended: the server's end is shut down.
    int EndedConnections() const { return m_ended.load(); }

    // Common scripts.
    static Script Answer(const std::string& response);  // sends it and closes
    static Script Silent();                             // accepts, reads, never answers
    // Sends the response one byte at a time with `gap` between bytes.
    static Script Trickle(const std::string& response, std::chrono::milliseconds gap);
    // A whole HTTP/1.1 answer with Content-Length and Connection: close.
    static std::string HttpAnswer(int status, const std::string& body);

private:
    void AcceptLoop();
    void Serve(int socket);
    bool ReadRequest(int socket);
    void Record(const char* data, size_t size);

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_ended{0};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;  // guarded by m_mutex
    std::vector<int> m_sockets;          // guarded by m_mutex; closed on stop
    std::string m_received;              // guarded by m_mutex
};

} // namespace kaduhoz::test
