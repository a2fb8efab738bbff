#pragma once

#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz::test {

// A door in front of a server on 127.0.0.1 that lets in only connections
// made by one process (the proxy): each accepted connection's peer socket
// is looked up among that process's descriptors (Linux: /proc) and relayed
// to the server, any other is closed at once and counted. A test that points
// its clients at the door thus sees a request that went around the proxy
// fail, and counts it. TLS passes through untouched.
class ProxyOnlyGate
{
public:
    ProxyOnlyGate();   // listens on a port of its own; throws when it cannot
    ~ProxyOnlyGate();
    ProxyOnlyGate(const ProxyOnlyGate&) = delete;
    ProxyOnlyGate& operator=(const ProxyOnlyGate&) = delete;

    quint16 Port() const { return m_port; }
    // Where to relay, and whose connections to let in; before the first one.
    void Open(quint16 serverPort, qint64 proxyPid);

    int Passed() const { return m_passed.load(); }
    int Refused() const { return m_refused.load(); }

private:
    void Accept();
    bool FromProxy(int socket) const;
    void Relay(int client);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    quint16 m_port = 0;
    std::atomic<quint16> m_serverPort{0};
    std::atomic<qint64> m_proxyPid{0};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_passed{0};
    std::atomic<int> m_refused{0};
    std::thread m_acceptor;
    std::mutex m_mutex;  // guards m_relays
    std::vector<std::thread> m_relays;
};

} // namespace kaduhoz::test
