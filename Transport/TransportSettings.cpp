/*
 * Holds the process-wide time-outs and the extra CA certificates that the transport reads. The
 * four durations are independent atomics, so changing one gives no ordering with another. The CA
 * path and its parsed bundle form a pair behind one mutex and are replaced together, once a new
 * file has loaded.
 */
#include "TransportSettings.h"

#include "CaBundle.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace kaduhoz {

namespace {

using Ms = std::chrono::milliseconds;

class Duration
{
public:
    constexpr explicit Duration(long long defaultMs) : m_default(defaultMs), m_value(defaultMs) {}
    Ms Get() const { return Ms(m_value.load(std::memory_order_relaxed)); }
    // Zero or a negative value brings back the default, not the value set before: after 5000,
    // Ms(0) on the storage time-out gives 30000.
    void Set(Ms value) { m_value.store(value.count() > 0 ? value.count() : m_default, std::memory_order_relaxed); }

private:
    const long long m_default;
    std::atomic<long long> m_value;
};

Duration g_storageTimeout{30000};
Duration g_platformTimeout{60000};
Duration g_storeTimeout{30000};
Duration g_storeDeadline{60000};

std::mutex g_caMutex;  // guards the two below
std::wstring g_caFile;
std::shared_ptr<const CaBundle> g_caBundle;

} // namespace

std::wstring TransportSettings::CaCertificatesFile()
{
    const std::lock_guard<std::mutex> lock(g_caMutex);
    return g_caFile;
}

bool TransportSettings::SetCaCertificatesFile(const std::wstring& pemFile, std::wstring* reason)
{
    // Loading comes before the lock, so a slow disk does not hold up readers, and a refused file
    // returns with both globals untouched.
    std::shared_ptr<const CaBundle> bundle;
    if (!pemFile.empty()) {
        QString why;
        bundle = CaBundle::Load(QString::fromStdWString(pemFile), &why);
        if (!bundle) {
            if (reason)
                *reason = why.toStdWString();
            return false;
        }
    }
    const std::lock_guard<std::mutex> lock(g_caMutex);
    g_caFile = pemFile;
    g_caBundle = std::move(bundle);
    return true;
}

std::shared_ptr<const CaBundle> TransportSettings::CaCertificates()
{
    const std::lock_guard<std::mutex> lock(g_caMutex);
    // The caller gets its own reference, so a bundle in use outlives a later change of the
    // setting.
    return g_caBundle;
}

Ms TransportSettings::StorageTimeout() { return g_storageTimeout.Get(); }
void TransportSettings::SetStorageTimeout(Ms timeout) { g_storageTimeout.Set(timeout); }
Ms TransportSettings::PlatformRequestTimeout() { return g_platformTimeout.Get(); }
void TransportSettings::SetPlatformRequestTimeout(Ms timeout) { g_platformTimeout.Set(timeout); }
Ms TransportSettings::StoreTimeout() { return g_storeTimeout.Get(); }
void TransportSettings::SetStoreTimeout(Ms timeout) { g_storeTimeout.Set(timeout); }
Ms TransportSettings::StoreDeadline() { return g_storeDeadline.Get(); }
void TransportSettings::SetStoreDeadline(Ms deadline) { g_storeDeadline.Set(deadline); }

} // namespace kaduhoz
