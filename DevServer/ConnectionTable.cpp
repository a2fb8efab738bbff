/*
 * Keeps sessions in a list ordered by admission, with a map from each session's address to its
 * list position, so that eviction scans from the oldest while removal needs no scan. One mutex
 * guards both, and they change together. The list holds weak pointers, so the table keeps no
 * session alive.
 */
#include "ConnectionTable.h"

#include "HttpSession.h"

#include <algorithm>

namespace kaduhoz {
namespace devserver {

bool ConnectionTable::Admit(const std::shared_ptr<HttpSession>& session)
{
    // Declared before the lock's scope, so this strong reference keeps the victim alive until
    // Evict() has run.
    std::shared_ptr<HttpSession> evicted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sessions.size() >= m_cap) {
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                std::shared_ptr<HttpSession> candidate = it->lock();
                if (candidate && candidate->Idle()) {
                    // Both entries go now, so the victim's later Remove() finds nothing and
                    // changes nothing.
                    m_where.erase(candidate.get());
                    m_sessions.erase(it);
                    evicted = std::move(candidate);
                    break;
                }
            }
            if (!evicted) {
                return false;
            }
        }
        m_sessions.push_back(session);
        // List iterators stay valid while other entries come and go.
        m_where[session.get()] = std::prev(m_sessions.end());
    }
    if (evicted) {
        evicted->Evict();  // outside the lock: its end removes it again, which would wait for it
    }
    return true;
}

void ConnectionTable::Remove(const HttpSession* session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_where.find(session);
    if (found != m_where.end()) {
        m_sessions.erase(found->second);
        m_where.erase(found);
    }
}

ConnectionTable::Count ConnectionTable::Counted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Count count;
    for (const auto& entry : m_sessions) {
        if (const std::shared_ptr<HttpSession> session = entry.lock()) {
            ++count.open;
            count.idle += session->Idle() ? 1 : 0;
        }
    }
    return count;
}

std::size_t ConnectionTable::CapFor(long descriptors)
{
    // For example, 1024 descriptors give (1024 - 64) / 2 = 480; below 98 the result is 16.
    constexpr long kSpare = 64;
    return static_cast<std::size_t>(std::clamp((descriptors - kSpare) / 2, 16L, 10000L));
}

}  // namespace devserver
}  // namespace kaduhoz
