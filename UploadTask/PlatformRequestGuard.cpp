#include "PlatformRequestGuard.h"

#include <UploadAgent/UploadSettings.h>

#include <QTimer>

#include <algorithm>

namespace kaduhoz {

std::chrono::milliseconds PlatformRequestGuard::Limit()
{
    return UploadSettings::PlatformRequestTimeout() + kMargin;
}

void PlatformRequestGuard::Start(QTimer& timer)
{
    // A day at most: a timer's interval is an int of milliseconds.
    constexpr long long kMaxMs = 24LL * 3600 * 1000;
    timer.start(static_cast<int>(std::min<long long>(Limit().count(), kMaxMs)));
}

} // namespace kaduhoz
