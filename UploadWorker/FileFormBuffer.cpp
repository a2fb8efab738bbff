/*
 * Serves the text before the file, the file and the text after it as one run of bytes, touching
 * the file only as the sender asks. Next first waits for a grant when the send rate is limited;
 * Read then copies from whichever piece the position is in, and ReadFile fetches and hashes the
 * file's part. A short file read ends the body early and is remembered, so that Result can tell a
 * full pass from a broken one.
 */
#include "FileFormBuffer.h"

#include <Transport/SendRate.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace kaduhoz {

namespace {
std::atomic<std::uint64_t> g_bytesDigested{0};
}

// A grant of the process's send rate: set on the rate's own thread when it
// comes, so it outlives a send that ended before.
struct FileFormBuffer::Grant
{
    std::mutex mutex;
    std::condition_variable came;
    bool ready = false;
    std::size_t bytes = 0;          // granted and not yet read
    std::chrono::steady_clock::time_point asked;
};

// Members are initialised in the order the class declares them: both sizes are computed while file
// still holds the pointer, and m_file takes it afterwards. Declaring m_file before m_fileSize
// would make file->Size() follow an emptied pointer.
FileFormBuffer::FileFormBuffer(QByteArray head, std::shared_ptr<OpenedFile> file, QByteArray tail, Digest digest)
    : m_head(std::move(head))
    , m_tail(std::move(tail))
    , m_fileSize(file->Size())
    , m_size(static_cast<std::uint64_t>(m_head.size()) + m_fileSize + static_cast<std::uint64_t>(m_tail.size()))
    , m_file(std::move(file))
    , m_digest(digest)
{
}

FileFormBuffer::~FileFormBuffer() = default;

FileFormBuffer::Sent FileFormBuffer::Result(bool withDigest) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Sent sent;
    sent.changed = m_changed;
    // m_hashed advances with Digest::None as well, so it proves a full read even where nothing was
    // hashed.
    sent.read = !m_changed && m_hashed == m_fileSize;
    if (!sent.read || !withDigest)
        return sent;
    if (m_digest == Digest::None) {
        sent.unhashed = true;
        return sent;
    }
    sent.md5Hex = m_hash.HexResult();
    sent.whole = true;
    return sent;
}

std::uint64_t FileFormBuffer::BytesDigested() { return g_bytesDigested.load(std::memory_order_relaxed); }

// Returns the bytes written, 0 when no grant came before until, or -1 when bytes were wanted but
// the body has ended, early or not.
std::int64_t FileFormBuffer::Next(char* into, std::size_t count, HttpExchange::Clock::time_point until)
{
    SendRate& rate = SendRate::Shared();
    if (count == 0 || !rate.IsLimited()) {
        m_grant.reset();
        const size_t n = Read(into, count);
        return n == 0 && count > 0 ? -1 : static_cast<std::int64_t>(n);
    }
    // Capped: the bytes are read when the process's send rate lets them go.
    if (!m_grant) {
        auto grant = std::make_shared<Grant>();
        grant->asked = std::chrono::steady_clock::now();
        rate.Acquire(count).then([grant](size_t granted) {
            {
                const std::lock_guard<std::mutex> lock(grant->mutex);
                grant->bytes = granted;
                grant->ready = true;
            }
            grant->came.notify_all();
        });
        m_grant = std::move(grant);
    }
    std::size_t allowed = 0;
    {
        std::unique_lock<std::mutex> lock(m_grant->mutex);
        const bool wasReady = m_grant->ready;
        // On a timeout m_grant stays, so the next call waits for the same request and does not ask
        // for a second one.
        if (!m_grant->came.wait_until(lock, until, [this] { return m_grant->ready; }))
            return 0;
        // Measured from the request, not from this call: a grant that comes 3 s after it, during
        // the third call, adds 3 s once.
        if (!wasReady)
            m_throttled.fetch_add((std::chrono::steady_clock::now() - m_grant->asked).count(), std::memory_order_relaxed);
        allowed = (std::min)(count, m_grant->bytes);
    }
    const size_t n = Read(into, allowed);
    // What was granted but not read serves later calls: of 100 bytes granted, a read of 60 leaves
    // 40, and no new request is made until they are gone.
    m_grant->bytes -= n;
    if (m_grant->bytes == 0)
        m_grant.reset();
    return n == 0 && allowed > 0 ? -1 : static_cast<std::int64_t>(n);
}

size_t FileFormBuffer::ReadFile(char* ptr, std::uint64_t offset, size_t count)
{
    if (m_changed)
        return 0;
    const qint64 n = m_file->ReadAt(offset, ptr, static_cast<qint64>(count));
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (done < count) {
        // Fewer bytes than the size said: it shrank, or a read failed.
        m_changed = true;
    }
    // Only bytes that continue the hash are added.
    if (offset <= m_hashed && offset + done > m_hashed) {
        const std::uint64_t skip = m_hashed - offset;
        const char* fresh = ptr + skip;
        const auto freshBytes = static_cast<size_t>(done - skip);
        if (m_digest == Digest::Inline) {
            m_hash.AddData(fresh, freshBytes);
            g_bytesDigested.fetch_add(freshBytes, std::memory_order_relaxed);
        }
        m_hashed = offset + done;
    }
    return done;
}

size_t FileFormBuffer::Read(char* ptr, size_t count)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto head = static_cast<std::uint64_t>(m_head.size());
    const std::uint64_t tailStart = head + m_fileSize;
    std::uint64_t position = m_position;
    size_t copied = 0;
    // One call may cross pieces: with a head of 10 bytes and a long file, a first read of 50 takes
    // 10 from the head and 40 from the file.
    while (copied < count && position < m_size) {
        const size_t want = count - copied;
        size_t n = 0;
        if (position < head) {
            n = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), head - position));
            std::memcpy(ptr + copied, m_head.constData() + position, n);
        } else if (position < tailStart) {
            const size_t inFile = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), tailStart - position));
            n = ReadFile(ptr + copied, position - head, inFile);
            // The position stays inside the file, so the tail is never sent after a short file and
            // later reads return 0.
            if (n < inFile) {
                copied += n;
                position += n;
                break;  // the file ended early: the body ends here
            }
        } else {
            n = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), m_size - position));
            std::memcpy(ptr + copied, m_tail.constData() + (position - tailStart), n);
        }
        copied += n;
        position += n;
    }
    m_position = position;
    return copied;
}

} // namespace kaduhoz
