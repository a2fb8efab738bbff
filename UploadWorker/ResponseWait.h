#pragma once

// Internal to the library: neither exported nor installed.

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kaduhoz {

// Lets the calling thread wait for an asynchronous task in slices or up to
// a deadline, instead of in one blocking get() that nothing can bound.
class ResponseWait
{
public:
    using Clock = std::chrono::steady_clock;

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
            state->Finish();
        });
    }

    // True once the task has finished; waits at most until the time given.
    bool WaitUntil(Clock::time_point until) const;
    bool WaitFor(std::chrono::milliseconds slice) const { return WaitUntil(Clock::now() + slice); }

    // now + duration, clamped so that a huge duration cannot overflow.
    static Clock::time_point After(std::chrono::milliseconds duration);

private:
    struct State
    {
        void Finish();
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    std::shared_ptr<State> m_state;  // shared with the continuation
};

} // namespace kaduhoz
