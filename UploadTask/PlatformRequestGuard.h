#pragma once

#include <chrono>

class QTimer;

namespace kaduhoz {

// The guard of one request to the platform: a little longer than the
// request's own time-out, which normally ends it first, so that a wait the
// request leaves open still ends. For the library's own classes: not exported.
class PlatformRequestGuard
{
public:
    static constexpr std::chrono::milliseconds kMargin{5000};

    // The platform request time-out and the margin.
    static std::chrono::milliseconds Limit();
    // Starts the single-shot `timer` for Limit(), within what a timer takes.
    static void Start(QTimer& timer);
};

} // namespace kaduhoz
