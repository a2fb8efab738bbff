/*
 * Runs a caller-supplied script against each HTTP request that arrives on a loopback socket. The
 * acceptor gives each connection a thread, which cuts request heads out of a byte buffer, records
 * them and hands the script an Exchange that reads the body from the same buffer and writes raw
 * bytes back. This repeats until the script closes the connection, the peer leaves or the server
 * stops. A served socket is shut down while its thread may still run and closed by the destructor
 * after the join, so its number cannot be reused too early.
 */
#include "ScriptedHttpServer.h"

#include "ClosedLoopbackPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kaduhoz::test {

namespace {

// A child process the test starts (the command under test) must not hold
// the server's sockets open after the server has closed them; where the
// system allows, the flag is set as the socket is made, so that a child
// started meanwhile by another thread cannot get it either.
int NewSocket()
{
#ifdef SOCK_CLOEXEC
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

int AcceptFrom(int listenFd)
{
#ifdef SOCK_CLOEXEC
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

std::string Lower(std::string text)
{
    // tolower is defined only for unsigned char values and EOF, hence the parameter type.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    // Both ends are inclusive: for " ab " the first index is 1 and the last is 2, so 2 characters
    // are taken.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may take just part of the data, so the loop goes on with the rest; MSG_NOSIGNAL
        // turns a vanished peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

const char* StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// With repeated headers the first one received wins.
std::string ScriptedHttpServer::Request::Header(const std::string& name) const
{
    const std::string wanted = Lower(name);
    for (const auto& header : headers) {
        if (Lower(header.first) == wanted)
            return header.second;
    }
    return std::string();
}

std::uint64_t ScriptedHttpServer::Request::ContentLength() const
{
    const std::string value = Header("Content-Length");
    return value.empty() ? 0 : std::stoull(value);
}

// m_bodyLeft is computed from m_request, since the parameter has been moved from by then; this
// relies on m_request being declared first.
ScriptedHttpServer::Exchange::Exchange(int fd, std::string& buffer, Request request)
    : m_fd(fd), m_buffer(buffer), m_request(std::move(request)), m_bodyLeft(m_request.ContentLength())
{
}

// Appends to out without clearing it, and what was read before a failure stays there. With 10
// bytes left, n = 4 reads 4 and a following n = 0 reads the other 6; a larger n is cut to what is
// left.
bool ScriptedHttpServer::Exchange::ReadBody(std::string& out, std::uint64_t n)
{
    std::uint64_t want = n == 0 ? m_bodyLeft : (std::min)(n, m_bodyLeft);
    while (want > 0) {
        if (m_buffer.empty()) {
            char chunk[65536];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                m_closed = true;
                return false;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
        // The buffer can already hold the start of the next request: with 100 bytes wanted and 150
        // buffered, 50 stay for Serve to parse.
        const auto take = static_cast<std::size_t>((std::min)(want, static_cast<std::uint64_t>(m_buffer.size())));
        out.append(m_buffer, 0, take);
        m_buffer.erase(0, take);
        want -= take;
        m_bodyLeft -= take;
    }
    return true;
}

bool ScriptedHttpServer::Exchange::Send(const std::string& bytes)
{
    if (m_closed || !SendAll(m_fd, bytes.data(), bytes.size())) {
        m_closed = true;
        return false;
    }
    return true;
}

bool ScriptedHttpServer::Exchange::Reply(int status, const std::string& body,
                                         const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string rest;
    // Body bytes left unread would otherwise be parsed as the head of the next request on this
    // connection.
    if (!ReadBody(rest))
        return false;
    std::ostringstream head;
    head << "HTTP/1.1 " << status << ' ' << StatusText(status) << "\r\n";
    for (const auto& header : headers)
        head << header.first << ": " << header.second << "\r\n";
    // Computed from the body and written after the caller's headers; an answer with a false length
    // has to go out through Send.
    head << "Content-Length: " << body.size() << "\r\n\r\n";
    return Send(head.str() + body);
}

void ScriptedHttpServer::Exchange::Close()
{
    // Serve looks at this flag once the script returns; until then it makes a further Send fail.
    m_closed = true;
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : m_script(std::move(script))
{
    const int fd = NewSocket();
    if (fd < 0)
        throw std::runtime_error("cannot make a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a port of 127.0.0.1");
    }
    Listen(fd);
}

ScriptedHttpServer::ScriptedHttpServer(Script script, ClosedLoopbackPort& closed) : m_script(std::move(script))
{
    const qintptr fd = closed.Take();
    if (fd < 0)
        throw std::runtime_error("the closed port was handed over already");
    Listen(static_cast<int>(fd));
}

// Takes ownership of fd and closes it on failure, as the destructor does not run for a constructor
// that throws. The acceptor starts last, when the port is known.
void ScriptedHttpServer::Listen(int fd)
{
    m_listenFd = fd;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::listen(m_listenFd, 64) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // The flag comes first so that a thread woken by a shutdown sees it. Joining the acceptor then
    // fixes the set of connections, and shutting those down wakes threads blocked in recv.
    m_stopping = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listenFd);
    // Joined outside the lock, because a connection thread may need m_mutex to record a request
    // before it can end.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int fd : m_fds)
        ::close(fd);
}

std::string ScriptedHttpServer::Url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ScriptedHttpServer::Accept()
{
    while (!m_stopping) {
        pollfd waiting{m_listenFd, POLLIN, 0};
        // The 100 ms limit makes the loop look at m_stopping even when no connection comes.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const int fd = AcceptFrom(m_listenFd);
        if (fd < 0)
            continue;
        const int connection = ++m_connections;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            break;
        }
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
}

void ScriptedHttpServer::Serve(int fd, int connection)
{
    // Outlives single requests: bytes received past one request stay here for the next.
    std::string buffer;
    for (;;) {
        // The head, up to the empty line.
        std::size_t end = std::string::npos;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[65536];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                goto done;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        {
            Request request;
            std::istringstream head(buffer.substr(0, end));
            buffer.erase(0, end + 4);
            std::string line;
            std::getline(head, line);
            std::istringstream requestLine(line);
            requestLine >> request.method >> request.target;
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const auto colon = line.find(':');
                if (colon != std::string::npos)
                    request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
            }
            request.connection = connection;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                request.index = static_cast<int>(m_requests.size());
                // Recorded before the script runs, so a test sees a request even while its answer
                // is withheld.
                m_requests.push_back(request);
            }
            Exchange exchange(fd, buffer, request);
            m_script(exchange);
            if (exchange.Closed() || m_stopping)
                break;
        }
    }
done:
    // Shut down rather than close: the destructor still shuts this number
    // down, and a closed one could belong to another socket by then.
    ::shutdown(fd, SHUT_RDWR);
}

} // namespace kaduhoz::test
