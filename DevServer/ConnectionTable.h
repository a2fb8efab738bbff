#pragma once

// The open connections of a server, oldest first, and its cap on them. At
// the cap a new connection takes the place of the oldest idle one (waiting
// for, or still reading, a request header): clients that hold connections
// open cannot use up the descriptors and lock out every other client.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kaduhoz {
namespace devserver {

class HttpSession;

class ConnectionTable {
public:
    explicit ConnectionTable(std::size_t cap) : m_cap(cap) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Makes room for one more when the table is full (the oldest idle
    // connection is closed), then adds it; false, and nothing added, when
    // every connection is busy.
    bool Admit(const std::shared_ptr<HttpSession>& session);
    void Remove(const HttpSession* session);

    struct Count {
        int open = 0;  // admitted and not yet ended
        int idle = 0;  // of those, the ones the cap may close for a newcomer
    };
    Count Counted();

    // The cap for a process that may open `descriptors` files and sockets:
    // two for each connection (its socket and a spool file), and some to spare.
    static std::size_t CapFor(long descriptors);

private:
    const std::size_t m_cap;
    std::mutex m_mutex;
    std::list<std::weak_ptr<HttpSession>> m_sessions;  // in the order they were admitted
    std::unordered_map<const HttpSession*, std::list<std::weak_ptr<HttpSession>>::iterator> m_where;
};

}  // namespace devserver
}  // namespace kaduhoz
