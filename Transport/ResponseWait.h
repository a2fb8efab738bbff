#pragma once

// Header-only: every leg above the transport shares it without an export.

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kaduhoz {

// Lets the calling thread wait for an asynchronous task in slices or up to
// a deadline, instead of in one blocking get() that nothing can bound.
//
// The one rule for a request given up on (its deadline passed, or its answer
// is of no use): cancel it, then wait at most kSettleTime for its task to end.
// Cancelling closes the connection, so it ends at once; a request left
// running would go on reading into memory, and outlive the caller.
class ResponseWait
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kSettleTime{5000};

    template <typename T>
    explicit ResponseWait(const pplx::task<T>& task) : m_state(std::make_shared<State>())
    {
        // A task-based continuation runs whatever the task's outcome. It
        // observes a failure too: an exception nobody looks at would abort
        // the process when the task goes.
        task.then([state = m_state](const pplx::task<T>& done) {
            try {
                done.wait();
            } catch (...) {
            }
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->condition.notify_all();
        });
    }

    // True once the task has finished; waits at most until the time given.
    bool WaitUntil(Clock::time_point until) const
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->condition.wait_until(lock, until, [this] { return m_state->done; });
    }
    bool WaitFor(std::chrono::milliseconds slice) const { return WaitUntil(Clock::now() + slice); }

    // True once the task has finished by `until`; past it, false after
    // CancelAndSettle.
    bool WaitOrCancel(Clock::time_point until, pplx::cancellation_token_source& cancel) const
    {
        if (WaitUntil(until))
            return true;
        CancelAndSettle(cancel);
        return false;
    }

    // Cancels the request the task belongs to and waits for the task to end,
    // at most kSettleTime; true if it ended.
    bool CancelAndSettle(pplx::cancellation_token_source& cancel) const
    {
        cancel.cancel();
        return WaitFor(kSettleTime);
    }

    // now + duration, clamped so that a huge duration cannot overflow.
    static Clock::time_point After(std::chrono::milliseconds duration)
    {
        // Ten years stand for "no end": the clocks' arithmetic stays in range.
        const std::chrono::milliseconds room = std::chrono::hours(24 * 365 * 10);
        return Clock::now() + (duration < room ? duration : room);
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    std::shared_ptr<State> m_state;  // shared with the continuation
};

} // namespace kaduhoz
