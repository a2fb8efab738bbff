#include "HashProgress.h"

#include <UploadTask/UploadTask.h>

#include <chrono>

namespace kaduhoz::cli {

namespace {

constexpr std::chrono::milliseconds kPeriod(200);

} // namespace

HashProgress::HashProgress(std::shared_ptr<UploadTask> task, Report report)
    : m_task(std::move(task)), m_report(std::move(report))
{
    m_thread = std::thread([this] { Watch(); });
}

HashProgress::~HashProgress()
{
    Stop();
}

void HashProgress::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void HashProgress::Watch()
{
    std::uint64_t reported = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kPeriod, [this] { return m_stopped; })) {
        const std::uint64_t hashed = m_task->BytesHashed();
        if (hashed == reported)
            continue;
        reported = hashed;
        // Reported under the lock: Stop() returns only after the last one.
        m_report(hashed);
    }
}

} // namespace kaduhoz::cli
