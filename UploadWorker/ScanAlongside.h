#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz {

class DelimiterScanner;

// Looks for several delimiters in data that arrives block by block, on a
// thread of its own, so that the reader's thread is left to hash. One block
// is scanned at a time: Feed waits until the block before is done, so the
// caller may reuse that block's memory once the next Feed has returned.
class ScanAlongside
{
public:
    explicit ScanAlongside(const std::vector<QByteArray>& delimiters);
    ScanAlongside(const ScanAlongside&) = delete;
    ScanAlongside& operator=(const ScanAlongside&) = delete;
    ~ScanAlongside();

    // The data must stay as it is until the next Feed or Finish returns.
    void Feed(const char* data, std::size_t size);
    // Waits for the last block; then one answer per delimiter.
    std::vector<bool> Finish();

private:
    void Run();
    void WaitIdle(std::unique_lock<std::mutex>& lock);

    std::vector<std::unique_ptr<DelimiterScanner>> m_scanners;  // owned; touched by the thread only while it scans
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const char* m_data = nullptr;  // the block to scan; null when there is none
    std::size_t m_size = 0;
    bool m_stop = false;
    std::thread m_thread;  // started last, joined by the destructor
};

} // namespace kaduhoz
