#include "SendRate.h"

#include <algorithm>

namespace kaduhoz {

SendRate& SendRate::Shared()
{
    static SendRate rate;
    return rate;
}

SendRate::~SendRate()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_waiting.clear();
    }
    m_wake.notify_all();
    if (m_timer.joinable())
        m_timer.join();
}

void SendRate::SetBytesPerSecond(std::uint64_t bytesPerSecond)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_rate = bytesPerSecond;
}

std::uint64_t SendRate::BytesPerSecond() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate;
}

pplx::task<size_t> SendRate::Acquire(size_t wanted)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_rate == 0 || wanted == 0)
        return pplx::task_from_result(wanted);
    const std::uint64_t most = (std::max<std::uint64_t>)(1, m_rate / 10);
    const size_t granted = static_cast<size_t>((std::min<std::uint64_t>)(wanted, most));
    const Clock::time_point now = Clock::now();
    // Behind the schedule after an idle time: it starts again from now, so
    // the idle time is not spent as a burst.
    const Clock::time_point start = (std::max)(m_next, now);
    m_next = start + std::chrono::nanoseconds(granted * std::uint64_t(1000000000) / m_rate);
    if (start <= now)
        return pplx::task_from_result(granted);

    pplx::task_completion_event<size_t> ready;
    const bool first = m_waiting.empty() || start < m_waiting.begin()->first;
    m_waiting.emplace(start, std::make_pair(ready, granted));
    if (!m_timer.joinable())
        m_timer = std::thread([this] { RunTimer(); });
    lock.unlock();
    if (first)
        m_wake.notify_one();
    return pplx::create_task(ready);
}

void SendRate::RunTimer()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_waiting.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto due = m_waiting.begin()->first;
        if (Clock::now() < due) {
            m_wake.wait_until(lock, due);
            continue;
        }
        auto grant = m_waiting.begin()->second;
        m_waiting.erase(m_waiting.begin());
        lock.unlock();
        grant.first.set(grant.second);  // continuations run on the HTTP library's pool
        lock.lock();
    }
}

} // namespace kaduhoz
