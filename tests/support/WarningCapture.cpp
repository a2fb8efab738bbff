/*
 * Collects warnings in a mutex-guarded state that the observer callback and the reader share;
 * Warnings() returns a copy taken under the lock.
 */
#include "WarningCapture.h"

#include <memory>
#include <mutex>

namespace kaduhoz::test {

struct WarningCapture::State
{
    std::mutex mutex;
    std::vector<tovi::DebugWarning> warnings;
};

WarningCapture::WarningCapture() : m_state(std::make_shared<State>())
{
    // Weak, so a callback that runs after the capture is gone finds null and records nothing.
    std::weak_ptr<State> weak = m_state;
    m_previous = tovi::DebugMessageMgr::SetObserver([weak](const tovi::DebugWarning& warning) {
        if (auto state = weak.lock()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->warnings.push_back(warning);
        }
    });
}

WarningCapture::~WarningCapture()
{
    tovi::DebugMessageMgr::SetObserver(m_previous);
}

std::vector<tovi::DebugWarning> WarningCapture::Warnings() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->warnings;
}

} // namespace kaduhoz::test
