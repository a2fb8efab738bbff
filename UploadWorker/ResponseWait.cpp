#include "ResponseWait.h"

namespace kaduhoz {

void ResponseWait::State::Finish()
{
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
}

bool ResponseWait::WaitUntil(Clock::time_point until) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->condition.wait_until(lock, until, [this] { return m_state->done; });
}

ResponseWait::Clock::time_point ResponseWait::After(std::chrono::milliseconds duration)
{
    // Ten years stand for "no end": the clocks' arithmetic stays in range.
    const std::chrono::milliseconds room = std::chrono::hours(24 * 365 * 10);
    return Clock::now() + (duration < room ? duration : room);
}

} // namespace kaduhoz
