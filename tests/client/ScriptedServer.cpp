/*
 * Plays scripted answers to an HTTP client over loopback TCP. The acceptor thread polls the
 * listener and gives each connection a worker, which reads one request, runs the script on it and
 * then shuts down the sending side. Polls and sleeps are cut into slices of at most kPollMs, so a
 * worker or the acceptor soon sees m_stopping. Received bytes, sockets and workers are shared
 * between threads under m_mutex. Start has to succeed before Url names an address that can be
 * reached.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kaduhoz::test {

namespace {

constexpr int kPollMs = 20;

// The value of the request's Content-Length header, 0 without one.
size_t DeclaredLength(const std::string& head)
{
    // Header names are case-insensitive, so the search runs on a lowered copy.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a header line: "X-Content-Length:"
    // does not match.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    // 17 is the length of the searched text, line break included. strtoull skips the blank after
    // the colon and stops at the line's end.
    return static_cast<size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

} // namespace

bool ScriptedServer::Connection::Send(const std::string& bytes)
{
    // The kernel may take only part of the bytes, so the loop goes on from `sent`. An empty string
    // gives true without a call to send.
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (m_server.m_stopping)
            return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool ScriptedServer::Connection::Pause(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (m_server.m_stopping)
            return false;
        // A 50 ms pause sleeps in slices of 20 ms and may overrun by part of one; a 5 ms pause
        // sleeps 5 ms at a time.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(kPollMs, duration.count())));
    }
    return !m_server.m_stopping;
}

bool ScriptedServer::Connection::HoldUntilPeerCloses()
{
    char buffer[4096];
    while (!m_server.m_stopping) {
        pollfd entry{m_socket, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        // A reset or another receive error counts as a close too.
        if (n <= 0)
            return true;
        m_server.Record(buffer, static_cast<size_t>(n));
    }
    return false;
}

bool ScriptedServer::Connection::NextRequest()
{
    return m_server.ReadRequest(m_socket);
}

void ScriptedServer::Connection::HoldUntilStopped()
{
    // The peer closed: nothing more can come, but keep our end as it was.
    if (HoldUntilPeerCloses())
        Pause(std::chrono::hours(1));
}

ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)) {}

ScriptedServer::~ScriptedServer()
{
    // The order matters. With the acceptor joined, no socket or worker can be added any more; the
    // shutdown then wakes workers blocked on a socket.
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
        // Workers are joined outside the lock, because one that is still in Record needs m_mutex
        // to finish.
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    // Descriptors are closed only after the joins, so no worker can use a number the system has
    // given out again.
    for (const int socket : m_sockets)
        ::close(socket);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool ScriptedServer::Start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below reads the choice back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

std::string ScriptedServer::Url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string ScriptedServer::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void ScriptedServer::Record(const char* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.append(data, size);
}

void ScriptedServer::AcceptLoop()
{
    while (!m_stopping) {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        const int socket = ::accept(m_listener, nullptr, nullptr);
        if (socket < 0)
            continue;
        // Counted before the worker exists, so a client that has an answer finds its connection in
        // the count.
        ++m_connections;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(socket);
        m_workers.emplace_back([this, socket] { Serve(socket); });
    }
}

bool ScriptedServer::ReadRequest(int socket)
{
    // The request is complete at headEnd + 4 + the declared length: with the blank line found at
    // 60 and "Content-Length: 5", at 69 bytes. Without the header it ends with the head.
    std::string seen;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char buffer[4096];
    while (!m_stopping) {
        if (headEnd != std::string::npos && seen.size() >= wanted)
            return true;
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        Record(buffer, static_cast<size_t>(n));
        seen.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            headEnd = seen.find("\r\n\r\n");
            if (headEnd != std::string::npos)
                wanted = headEnd + 4 + DeclaredLength(seen.substr(0, headEnd + 2));
        }
    }
    return false;
}

void ScriptedServer::Serve(int socket)
{
    // A connection that ends before a full request never reaches the script and is not counted as
    // ended.
    if (!ReadRequest(socket))
        return;
    Connection connection(*this, socket);
    // Workers of several connections may be in the same m_script object at once, so state a script
    // captures needs its own protection.
    m_script(connection);
    ::shutdown(socket, SHUT_WR);
    ++m_ended;
}

ScriptedServer::Script ScriptedServer::Answer(const std::string& response)
{
    // The response is captured by value, since the script runs long after the caller's string may
    // be gone.
    return [response](Connection& connection) { connection.Send(response); };
}

ScriptedServer::Script ScriptedServer::Silent()
{
    return [](Connection& connection) { connection.HoldUntilStopped(); };
}

ScriptedServer::Script ScriptedServer::Trickle(const std::string& response, std::chrono::milliseconds gap)
{
    return [response, gap](Connection& connection) {
        for (const char byte : response) {
            if (!connection.Send(std::string(1, byte)) || !connection.Pause(gap))
                return;
        }
    };
}

std::string ScriptedServer::HttpAnswer(int status, const std::string& body)
{
    // The length counts bytes, so a UTF-8 "é" in the body adds 2. The reason phrase is the same
    // for every status.
    return "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace kaduhoz::test
