/*
 * Swaps its own observer in on construction and puts the former one back on destruction, so nested
 * captures must end in reverse order of creation.
 */
#pragma once

#include <HostServices/DebugMessageMgr.h>

#include <memory>

#include <vector>

namespace kaduhoz::test {

// Records every debug warning raised during its lifetime.
class WarningCapture
{
public:
    WarningCapture();
    ~WarningCapture();
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    std::vector<tovi::DebugWarning> Warnings() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    tovi::DebugMessageMgr::Observer m_previous;
};

} // namespace kaduhoz::test
