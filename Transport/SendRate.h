#pragma once

#include <KaduHozTransportExport.h>

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace kaduhoz {

// A process-wide cap on how fast request bodies are handed to the network:
// one schedule shared by every sender, so that parallel uploads together stay
// under it. A sender asks for bytes before it reads them; the grant comes
// when the schedule reaches it, at most a tenth of a second's worth at once,
// so no burst beyond one grant goes out after an idle time. The wait is a
// task completed by a timer thread of its own: no thread of the HTTP
// library's pool sleeps, so a small pool keeps serving the other exchanges.
class KADUHOZ_TRANSPORT_EXPORT SendRate
{
public:
    static SendRate& Shared();

    SendRate() = default;
    ~SendRate();  // pending grants are dropped: only at exit
    SendRate(const SendRate&) = delete;
    SendRate& operator=(const SendRate&) = delete;

    // 0 (the default) is no cap. Applies from the next grant on.
    void SetBytesPerSecond(std::uint64_t bytesPerSecond);
    std::uint64_t BytesPerSecond() const;
    bool IsLimited() const { return BytesPerSecond() != 0; }

    // How many of the wanted bytes (at least 1 of them, when any were wanted)
    // may be sent now: the task completes when they may.
    pplx::task<size_t> Acquire(size_t wanted);

private:
    using Clock = std::chrono::steady_clock;
    void RunTimer();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_rate = 0;
    Clock::time_point m_next{};  // when the next byte may go
    std::multimap<Clock::time_point, std::pair<pplx::task_completion_event<size_t>, size_t>> m_waiting;
    std::thread m_timer;  // started by the first wait
    bool m_stop = false;
};

} // namespace kaduhoz
