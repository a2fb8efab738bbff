#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kaduhoz {
class UploadTask;
}

namespace kaduhoz::cli {

// While the library hashes a file on the worker's only thread, nothing else
// runs there: this watches the task's hashed bytes from another thread and
// reports each change, a few times a second, until it is stopped. Every watch
// of the process shares one thread, which sleeps without a timer while none
// is on: a file after file is not a thread started and joined for each.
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
    class Watcher;
    friend class Watcher;

    std::shared_ptr<UploadTask> m_task;  // shared with the library's queue
    Report m_report;
    std::uint64_t m_reported = 0;  // the watcher's, under its lock
    bool m_stopped = false;
};

} // namespace kaduhoz::cli
