#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz {

// The MD5 of bytes handed over as they are sent, taken on a thread of its
// own so that the sending thread only copies them. At most a window of bytes
// waits to be hashed: past it the sender either waits (KeepUp) or the digest
// is given up (MayGiveUp), for a sender that has another proof of its bytes.
class TrailingDigest
{
public:
    enum class Lag { KeepUp, MayGiveUp };

    TrailingDigest(Lag lag, std::size_t windowBytes);
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;
    ~TrailingDigest();  // stops the thread; what was not hashed yet is dropped

    // A copy of the bytes is hashed after all handed over before.
    void Add(const char* data, std::size_t size);
    // The digest starts anew, of the bytes added from now on.
    void Reset();
    // Waits for every byte added to be hashed; their digest in hex, or empty
    // when it was given up.
    QByteArray Finish();

private:
    void Run();

    const Lag m_lag;
    const std::size_t m_window;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_pending;  // owned copies, oldest first
    std::vector<std::vector<char>> m_spare;   // hashed blocks kept for reuse
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_generation = 0;  // counts resets; the thread's hash follows it
    bool m_busy = false;             // the thread is hashing a block outside the lock
    bool m_gaveUp = false;
    bool m_stop = false;
    QByteArray m_result;   // set by the thread when it is idle and up to date
    std::thread m_thread;  // started last, joined by the destructor
};

} // namespace kaduhoz
