/*
 * Accepts loopback connections on one thread and gives each its own worker: the first goes to
 * Faulty(), which never contacts the target, later ones to Relay(), which copies bytes both ways.
 * Every loop polls with a short timeout and rechecks m_stopping, the flag through which the
 * destructor ends them all.
 */
#include "FaultyRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kaduhoz::test {

namespace {

constexpr int kPollMs = 20;

int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

FaultyRelay::FaultyRelay(Fault fault, int targetPort) : m_fault(fault), m_targetPort(targetPort) {}

FaultyRelay::~FaultyRelay()
{
    // The acceptor is joined before the swap: after that nothing adds to m_workers, so the swap
    // takes every worker there is.
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> workers;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool FaultyRelay::Start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // sin_port stays 0, so bind picks a free port; getsockname below reads back which one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

void FaultyRelay::Accept()
{
    while (!m_stopping) {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            continue;
        // Counted on accept, whether or not bytes follow: a bare connect already uses up the
        // fault.
        const bool first = ++m_connections == 1;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back([this, client, first] {
            if (first)
                Faulty(client);
            else
                Relay(client);
        });
    }
}

void FaultyRelay::Faulty(int client)
{
    char buffer[4096];
    bool read = false;
    while (!m_stopping) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        if (::recv(client, buffer, sizeof buffer, 0) <= 0)
            break;
        read = true;
        // Stall keeps reading and discarding until the peer closes or the relay stops; Reset
        // leaves after one chunk.
        if (m_fault == Fault::Reset)
            break;
    }
    if (read && m_fault == Fault::Reset) {
        const linger abortive{1, 0};  // close sends RST
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(client);
}

void FaultyRelay::Relay(int client)
{
    const int server = ConnectTo(m_targetPort);
    char buffer[16384];
    while (server >= 0 && !m_stopping) {
        pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(entries, 2, kPollMs) <= 0)
            continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
            // entries[1 - i] is the other side: 0 (client) sends to 1 (server) and back. End of
            // stream, an error or a short send ends both directions, so no half-closed connection
            // is kept. MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising
            // SIGPIPE, which would kill the test process.
            open = n > 0 && ::send(entries[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
        if (!open)
            break;
    }
    if (server >= 0)
        ::close(server);
    ::close(client);
}

} // namespace kaduhoz::test
