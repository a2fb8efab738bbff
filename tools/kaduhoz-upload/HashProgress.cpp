#include "HashProgress.h"

#include <UploadTask/UploadTask.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz::cli {

namespace {

constexpr std::chrono::milliseconds kPeriod(200);

} // namespace

// The one thread that looks at every watch once a period. A watch begun while
// it ticks waits for the next tick; only one begun while it sleeps wakes it.
class HashProgress::Watcher
{
public:
    static Watcher& Get()
    {
        // Never destroyed: a watch may end during the process's exit, and the
        // thread, asleep by then, ends with the process.
        static Watcher* const watcher = new Watcher();
        return *watcher;
    }

    void Add(HashProgress* watch)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_watches.push_back(watch);
        if (m_asleep) {
            m_asleep = false;
            m_wake.notify_one();
        }
    }

    // Reports are made under the lock: none comes after this returns.
    void Remove(HashProgress* watch)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_watches.erase(std::remove(m_watches.begin(), m_watches.end(), watch), m_watches.end());
    }

private:
    Watcher() : m_thread([this] { Run(); }) {}

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_watches.empty()) {
                m_asleep = true;
                m_wake.wait(lock, [this] { return !m_asleep; });
                continue;
            }
            m_wake.wait_for(lock, kPeriod);
            for (HashProgress* watch : m_watches) {
                const std::uint64_t hashed = watch->m_task->BytesHashed();
                if (hashed == watch->m_reported)
                    continue;
                watch->m_reported = hashed;
                watch->m_report(hashed);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<HashProgress*> m_watches;  // not owned; each removes itself
    bool m_asleep = false;
    std::thread m_thread;  // started last
};

HashProgress::HashProgress(std::shared_ptr<UploadTask> task, Report report)
    : m_task(std::move(task)), m_report(std::move(report))
{
    Watcher::Get().Add(this);
}

HashProgress::~HashProgress()
{
    Stop();
}

void HashProgress::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    Watcher::Get().Remove(this);
}

} // namespace kaduhoz::cli
