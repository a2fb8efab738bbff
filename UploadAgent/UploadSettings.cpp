/*
 * Gives hosts one front for the library's knobs. The storage and platform time-outs, the CA file,
 * the proxy and the send rate are passed on to the transport's own settings, while the rest are
 * kept here as independent relaxed atomics. No lock spans them, so a reader can meet a Reset that
 * is half done. The blocking deadline is computed from two knobs at each call. The HTTP thread
 * pool stands apart: it can be sized once, and Reset leaves it alone.
 */
#include "UploadSettings.h"

#include <Transport/ProxySettings.h>
#include <Transport/SendRate.h>
#include <Transport/TransportSettings.h>

#include <atomic>
#include <limits>
#include <mutex>

// Windows builds of the HTTP library use the system's thread pool instead.
#if !defined(_WIN32) || defined(CPPREST_FORCE_PPLX)
#include <pplx/threadpool.h>
// SetHttpThreadPoolSize tests this to choose between sizing the pool and refusing every call.
#define KADUHOZ_HTTP_THREAD_POOL 1
#endif

namespace kaduhoz {

namespace {

// One knob: an atomic value with its default, restored by out-of-range values.
template <typename T>
class Setting
{
public:
    // Being constexpr, it lets the globals below take their defaults before any dynamic
    // initialiser runs, so static objects elsewhere can already read or set them.
    constexpr explicit Setting(T defaultValue) : m_default(defaultValue), m_value(defaultValue) {}
    T Get() const { return m_value.load(std::memory_order_relaxed); }
    // The caller judges the range. A failed check stores the default and drops the earlier value:
    // after SetRetryCount(5), SetRetryCount(101) leaves 0.
    void Set(T value, bool valid) { m_value.store(valid ? value : m_default, std::memory_order_relaxed); }
    void Reset() { m_value.store(m_default, std::memory_order_relaxed); }

private:
    const T m_default;
    std::atomic<T> m_value;
};

using Ms = std::chrono::milliseconds;

Setting<long long> g_blockingFloorMs{30000};
Setting<std::uint64_t> g_blockingRate{64 * 1024};
Setting<bool> g_transferProgress{false};
Setting<int> g_retryCount{0};
Setting<long long> g_retryBaseDelayMs{500};
Setting<bool> g_checkSizeRange{false};
Setting<bool> g_storageErrorDetail{false};
Setting<bool> g_renewPolicy{false};
Setting<bool> g_endOnFailedLookup{false};

std::atomic<int> g_httpThreads{0};

} // namespace

// The transport reads these; the knobs stay here for the hosts.
Ms UploadSettings::StorageTimeout() { return TransportSettings::StorageTimeout(); }
void UploadSettings::SetStorageTimeout(Ms timeout) { TransportSettings::SetStorageTimeout(timeout); }

Ms UploadSettings::PlatformRequestTimeout() { return TransportSettings::PlatformRequestTimeout(); }
void UploadSettings::SetPlatformRequestTimeout(Ms timeout) { TransportSettings::SetPlatformRequestTimeout(timeout); }

Ms UploadSettings::BlockingDeadlineFloor() { return Ms(g_blockingFloorMs.Get()); }
void UploadSettings::SetBlockingDeadlineFloor(Ms floor) { g_blockingFloorMs.Set(floor.count(), floor.count() > 0); }

std::uint64_t UploadSettings::BlockingMinimumRate() { return g_blockingRate.Get(); }
void UploadSettings::SetBlockingMinimumRate(std::uint64_t bytesPerSecond)
{
    g_blockingRate.Set(bytesPerSecond, bytesPerSecond > 0);
}

// With the defaults, 100000 bytes at 65536 bytes per second make 1 whole second and a rest of
// 34464 bytes, or 525 ms; on the 30000 ms floor that gives 31525 ms.
Ms UploadSettings::BlockingDeadline(std::uint64_t bytesToSend)
{
    // Read once, so that the quotient and the remainder use the same rate even if another thread
    // changes it. The setter turns 0 into the default, so the divisor is at least 1.
    const std::uint64_t rate = BlockingMinimumRate();
    // Milliseconds for the bytes at the rate, saturating rather than wrapping.
    const std::uint64_t wholeSeconds = bytesToSend / rate;
    const std::uint64_t restMs = (bytesToSend % rate) * 1000 / rate;
    const long long floorMs = BlockingDeadlineFloor().count();
    // The whole seconds that still fit above the floor, rounded down. Below this limit the seconds
    // and a rest of at most 999 ms cannot overflow the sum; from it on, the longest duration is
    // returned.
    const auto limit = static_cast<std::uint64_t>((std::numeric_limits<long long>::max)() - floorMs) / 1000;
    if (wholeSeconds >= limit)
        return Ms((std::numeric_limits<long long>::max)());
    return Ms(floorMs + static_cast<long long>(wholeSeconds * 1000 + restMs));
}

bool UploadSettings::TransferProgress() { return g_transferProgress.Get(); }
void UploadSettings::SetTransferProgress(bool on) { g_transferProgress.Set(on, true); }

int UploadSettings::RetryCount() { return g_retryCount.Get(); }
void UploadSettings::SetRetryCount(int retries) { g_retryCount.Set(retries, retries >= 0 && retries <= 100); }

Ms UploadSettings::RetryBaseDelay() { return Ms(g_retryBaseDelayMs.Get()); }
// Zero is a valid delay here, unlike for the deadline floor; only a negative one restores 500 ms.
void UploadSettings::SetRetryBaseDelay(Ms delay) { g_retryBaseDelayMs.Set(delay.count(), delay.count() >= 0); }

bool UploadSettings::CheckSizeRange() { return g_checkSizeRange.Get(); }
void UploadSettings::SetCheckSizeRange(bool on) { g_checkSizeRange.Set(on, true); }

bool UploadSettings::StorageErrorDetail() { return g_storageErrorDetail.Get(); }
void UploadSettings::SetStorageErrorDetail(bool on) { g_storageErrorDetail.Set(on, true); }

bool UploadSettings::RenewPolicy() { return g_renewPolicy.Get(); }
void UploadSettings::SetRenewPolicy(bool on) { g_renewPolicy.Set(on, true); }

bool UploadSettings::EndOnFailedLookup() { return g_endOnFailedLookup.Get(); }
void UploadSettings::SetEndOnFailedLookup(bool on) { g_endOnFailedLookup.Set(on, true); }

std::wstring UploadSettings::CaCertificatesFile() { return TransportSettings::CaCertificatesFile(); }

bool UploadSettings::SetCaCertificatesFile(const std::wstring& pemFile, std::wstring* reason)
{
    return TransportSettings::SetCaCertificatesFile(pemFile, reason);
}

std::uint64_t UploadSettings::MaxUploadRate() { return SendRate::Shared().BytesPerSecond(); }
void UploadSettings::SetMaxUploadRate(std::uint64_t bytesPerSecond)
{
    SendRate::Shared().SetBytesPerSecond(bytesPerSecond);
}

bool UploadSettings::SetProxy(const std::string& url, std::string* reason)
{
    return ProxySettings::SetProxy(url, reason);
}
std::string UploadSettings::Proxy() { return ProxySettings::Proxy(); }
void UploadSettings::SetProxyFromEnvironment(bool on) { ProxySettings::SetFromEnvironment(on); }
bool UploadSettings::ProxyFromEnvironment() { return ProxySettings::FromEnvironment(); }
void UploadSettings::SetNoProxy(const std::string& list) { ProxySettings::SetNoProxy(list); }
std::string UploadSettings::NoProxy() { return ProxySettings::NoProxy(); }

void UploadSettings::Reset()
{
    ProxySettings::Reset();
    SetMaxUploadRate(0);
    // An empty path loads no file and so cannot be refused, which is why the result is not looked
    // at.
    SetCaCertificatesFile(std::wstring());
    // Zero is out of range for both time-outs, so their setters restore the defaults.
    TransportSettings::SetStorageTimeout(Ms(0));
    TransportSettings::SetPlatformRequestTimeout(Ms(0));
    g_blockingFloorMs.Reset();
    g_blockingRate.Reset();
    g_transferProgress.Reset();
    g_retryCount.Reset();
    g_retryBaseDelayMs.Reset();
    g_checkSizeRange.Reset();
    g_storageErrorDetail.Reset();
    g_renewPolicy.Reset();
    g_endOnFailedLookup.Reset();
}

// A bad count is refused and changes nothing, where the other numeric knobs would fall back to a
// default.
bool UploadSettings::SetHttpThreadPoolSize(int threads)
{
    if (threads < 1 || threads > 64)
        return false;
#ifdef KADUHOZ_HTTP_THREAD_POOL
    // Keeps the sizing and the record of it together when two threads call at once: one sizes the
    // pool, the other runs into the exception.
    static std::mutex once;
    const std::lock_guard<std::mutex> lock(once);
    try {
        // Throws once the pool exists: made by a request, or sized before.
        crossplat::threadpool::initialize_with_threads(static_cast<size_t>(threads));
    } catch (const std::exception&) {
        // The recorded size stays: after a successful call with 2, a call with 8 returns false and
        // HttpThreadPoolSize still gives 2.
        return false;
    }
    g_httpThreads.store(threads, std::memory_order_relaxed);
    return true;
#else
    return false;
#endif
}

int UploadSettings::HttpThreadPoolSize() { return g_httpThreads.load(std::memory_order_relaxed); }

} // namespace kaduhoz
