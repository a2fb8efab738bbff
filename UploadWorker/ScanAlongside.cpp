/*
 * Hands blocks from the caller's thread to one worker thread through a single slot. m_data is both
 * the block and the busy mark: Feed sets it, Run clears it after the scan, and WaitIdle waits for
 * that. Both sides wait on m_changed, each for its own condition.
 */
#include "ScanAlongside.h"

#include "DelimiterScanner.h"

namespace kaduhoz {

ScanAlongside::ScanAlongside(const std::vector<QByteArray>& delimiters)
{
    for (const QByteArray& delimiter : delimiters)
        m_scanners.push_back(std::make_unique<DelimiterScanner>(delimiter));
    // Run uses m_scanners without the lock, so the list must be complete before the thread starts.
    m_thread = std::thread([this] { Run(); });
}

ScanAlongside::~ScanAlongside()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A block still in the slot is scanned before the thread ends, so its memory must outlive
        // this destructor.
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ScanAlongside::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    m_changed.wait(lock, [this] { return m_data == nullptr; });
}

void ScanAlongside::Feed(const char* data, std::size_t size)
{
    if (size == 0)
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        WaitIdle(lock);
        m_data = data;
        m_size = size;
    }
    m_changed.notify_all();
}

std::vector<bool> ScanAlongside::Finish()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitIdle(lock);
    std::vector<bool> found;
    for (const auto& scanner : m_scanners)
        found.push_back(scanner->Found());
    return found;
}

void ScanAlongside::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || m_data != nullptr; });
        if (m_data == nullptr)
            return;  // stopped with nothing left to scan
        const char* data = m_data;
        const std::size_t size = m_size;
        // The scan runs unlocked; m_data stays set meanwhile, which keeps Feed and Finish waiting.
        lock.unlock();
        for (auto& scanner : m_scanners)
            scanner->Feed(data, size);
        lock.lock();
        m_data = nullptr;
        m_changed.notify_all();
    }
}

} // namespace kaduhoz
