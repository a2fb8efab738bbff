#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kaduhoz {
class UploadTask;
}

namespace kaduhoz::cli {

// While the library hashes a file on the worker's only thread, nothing else
// runs there: this watches the task's hashed bytes from a thread of its own
// and reports each change, a few times a second, until it is stopped.
class HashProgress
{
public:
    using Report = std::function<void(std::uint64_t hashed)>;

    // `report` is called on the watching thread.
    HashProgress(std::shared_ptr<UploadTask> task, Report report);
    ~HashProgress();  // stops
    HashProgress(const HashProgress&) = delete;
    HashProgress& operator=(const HashProgress&) = delete;

    // Ends the watch; no report comes after it returns.
    void Stop();

private:
    void Watch();

    std::shared_ptr<UploadTask> m_task;  // shared with the library's queue
    Report m_report;
    std::mutex m_mutex;  // guards m_stopped
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::thread m_thread;
};

} // namespace kaduhoz::cli
