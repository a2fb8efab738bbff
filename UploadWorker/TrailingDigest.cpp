#include "TrailingDigest.h"

#include <QCryptographicHash>

#include <cstring>

namespace kaduhoz {

namespace {
constexpr std::size_t kSpareBlocks = 4;  // enough for the sender and the thread to trade blocks
}

TrailingDigest::TrailingDigest(Lag lag, std::size_t windowBytes)
    : m_lag(lag)
    , m_window(windowBytes)
{
    m_thread = std::thread([this] { Run(); });
}

TrailingDigest::~TrailingDigest()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void TrailingDigest::Add(const char* data, std::size_t size)
{
    if (size == 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gaveUp)
        return;
    if (m_pendingBytes + size > m_window && m_pendingBytes > 0) {
        if (m_lag == Lag::MayGiveUp) {
            // Fallen a window behind: the sender goes on at its own pace and
            // nothing more is kept for a digest that will not be used.
            m_gaveUp = true;
            m_pendingBytes = 0;
            m_pending.clear();
            m_changed.notify_all();
            return;
        }
        m_changed.wait(lock, [&] { return m_pendingBytes == 0 || m_pendingBytes + size <= m_window; });
    }
    std::vector<char> block;
    if (!m_spare.empty()) {
        block = std::move(m_spare.back());
        m_spare.pop_back();
    }
    // The copy is made under the lock: it is short next to the hash, and the
    // thread only waits for it between blocks.
    block.resize(size);
    std::memcpy(block.data(), data, size);
    m_pending.push_back(std::move(block));
    m_pendingBytes += size;
    lock.unlock();
    m_changed.notify_all();
}

void TrailingDigest::Reset()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        m_pending.clear();
        m_pendingBytes = 0;
        m_gaveUp = false;
        m_result.clear();
    }
    m_changed.notify_all();
}

QByteArray TrailingDigest::Finish()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_gaveUp || (m_pending.empty() && !m_busy && !m_result.isEmpty()); });
    return m_gaveUp ? QByteArray() : m_result;
}

void TrailingDigest::Run()
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    std::uint64_t generation = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (generation != m_generation) {
            md5.reset();
            generation = m_generation;
        }
        if (m_pending.empty() && !m_gaveUp && m_result.isEmpty()) {
            // Up to date: the digest so far, for Finish. Taking it leaves the
            // hash able to go on, should more bytes follow.
            m_result = md5.result().toHex();
            m_changed.notify_all();
        }
        m_changed.wait(lock, [&] { return m_stop || !m_pending.empty() || generation != m_generation; });
        if (m_stop)
            return;
        if (generation != m_generation || m_pending.empty())
            continue;  // a reset first: its blocks go into a fresh hash
        std::vector<char> block = std::move(m_pending.front());
        m_pending.pop_front();
        m_busy = true;
        m_result.clear();
        lock.unlock();
        md5.addData(block.data(), static_cast<int>(block.size()));
        lock.lock();
        m_busy = false;
        // A reset or a give-up meanwhile has let go of this block's bytes already.
        if (generation == m_generation && !m_gaveUp)
            m_pendingBytes -= block.size();
        if (m_spare.size() < kSpareBlocks)
            m_spare.push_back(std::move(block));
        m_changed.notify_all();
    }
}

} // namespace kaduhoz
