#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz::test {

// A TCP relay on 127.0.0.1 in front of a server: its first connection meets
// a fault, every later one is relayed byte for byte. Threads of its own, so
// it serves callers that block the test's thread. POSIX sockets.
class FaultyRelay
{
public:
    enum class Fault {
        Stall,  // takes the bytes and never answers
        Reset,  // takes the first bytes, then resets the connection
    };

    FaultyRelay(Fault fault, int targetPort);
    ~FaultyRelay();  // stops, closes every connection, joins
    FaultyRelay(const FaultyRelay&) = delete;
    FaultyRelay& operator=(const FaultyRelay&) = delete;

    bool Start();  // a free port
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }

private:
    void Accept();
    void Faulty(int client);
    void Relay(int client);

    Fault m_fault;
    int m_targetPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;  // guarded by m_mutex
};

} // namespace kaduhoz::test
