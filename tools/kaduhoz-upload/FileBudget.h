#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kaduhoz::cli {

// The --max-time of one file: when it runs out, the file's upload task is
// cancelled, whatever attempt or pause it is in. A thread of its own keeps
// the time, for the library's waits run no event loop of this thread.
class FileBudget
{
public:
    explicit FileBudget(std::chrono::milliseconds budget);
    ~FileBudget();  // stops watching
    FileBudget(const FileBudget&) = delete;
    FileBudget& operator=(const FileBudget&) = delete;

    // The task to cancel; the budget may run out before it is known.
    void Watch(const std::wstring& taskId);
    // The upload has ended: from now on nothing is cancelled.
    void Stop();
    bool RanOut() const;

private:
    void Keep(std::chrono::steady_clock::time_point end);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::wstring m_taskId;
    bool m_stopped = false;
    bool m_ranOut = false;
    std::thread m_thread;
};

} // namespace kaduhoz::cli
