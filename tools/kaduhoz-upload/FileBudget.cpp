/*
 * Cancels one upload task once its time is used up, from a thread that starts in the constructor
 * and is joined in the destructor. The thread sleeps until the deadline or Stop; past the deadline
 * it records the fact, then waits for an id from Watch if none has come. One mutex guards the
 * flags and the id.
 */
#include "FileBudget.h"

#include <UploadTask/UploadTaskManager.h>

namespace kaduhoz::cli {

FileBudget::FileBudget(std::chrono::milliseconds budget)
{
    const auto end = std::chrono::steady_clock::now() + budget;
    m_thread = std::thread([this, end] { Keep(end); });
}

FileBudget::~FileBudget()
{
    Stop();
    m_thread.join();
}

void FileBudget::Watch(const std::wstring& taskId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_taskId = taskId;
    m_changed.notify_all();
}

void FileBudget::Stop()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}

bool FileBudget::RanOut() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranOut;
}

void FileBudget::Keep(std::chrono::steady_clock::time_point end)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_changed.wait_until(lock, end, [this] { return m_stopped; }))
        return;
    m_ranOut = true;
    m_changed.wait(lock, [this] { return m_stopped || !m_taskId.empty(); });
    if (m_stopped)
        return;
    const std::wstring taskId = m_taskId;
    // Let go before the call, so Watch, Stop and RanOut need not wait for the library.
    lock.unlock();
    // Safe from any thread; the library's waits and pauses see it at once.
    UploadTaskManager::Get()->CancelTask(taskId);
}

} // namespace kaduhoz::cli
