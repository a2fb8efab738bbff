#include "ReadAhead.h"

#include "DelimiterScanner.h"
#include "OpenedFile.h"

#include <algorithm>

namespace kaduhoz {

namespace {
// The caller's block in four parts. Reading from the page cache is several
// times faster than MD5, so the thread fills the ring and then sleeps until
// three parts are free, to fill them in one go: a wake for every three parts
// rather than one per part, in the memory two whole blocks took.
constexpr std::size_t kBuffers = 4;
constexpr std::size_t kRefill = kBuffers - 1;
}

ReadAhead::ReadAhead(OpenedFile& file, std::uint64_t limit, std::size_t blockBytes,
                     const std::vector<QByteArray>& delimiters)
    : m_file(file)
    , m_limit(limit)
    , m_inline(limit <= blockBytes)
    , m_buffers(m_inline ? 1 : kBuffers, std::vector<char>(m_inline ? blockBytes : (blockBytes + 1) / 2))
    , m_free(m_buffers.size())
{
    for (const QByteArray& delimiter : delimiters)
        m_scanners.push_back(std::make_unique<DelimiterScanner>(delimiter));
    if (!m_inline)
        m_thread = std::thread([this] { Run(); });
}

ReadAhead::~ReadAhead()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

qint64 ReadAhead::ReadBlock(std::size_t index, std::uint64_t& offset)
{
    std::vector<char>& buffer = m_buffers[index];
    const auto want = static_cast<qint64>((std::min)(static_cast<std::uint64_t>(buffer.size()), m_limit - offset));
    const qint64 n = want > 0 ? m_file.ReadAt(offset, buffer.data(), want) : 0;
    if (n > 0) {
        for (auto& scanner : m_scanners)
            scanner->Feed(buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return n;
}

qint64 ReadAhead::Next(const char*& data)
{
    if (m_inline) {
        const qint64 n = ReadBlock(0, m_inlineOffset);
        data = m_buffers[0].data();
        return n;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_held) {
        m_held = false;
        m_ready.pop_front();
        // Only once the thread would go on: a wake that finds too little
        // room costs two context switches and reads nothing.
        if (++m_free >= kRefill)
            m_changed.notify_all();
    }
    m_changed.wait(lock, [this] { return !m_ready.empty() || m_ended; });
    if (m_ready.empty())
        return 0;
    const auto [index, size] = m_ready.front();
    if (size <= 0) {
        m_ready.pop_front();
        return size;
    }
    m_held = true;
    data = m_buffers[index].data();
    return size;
}

std::vector<bool> ReadAhead::Found() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<bool> found;
    for (const auto& scanner : m_scanners)
        found.push_back(scanner->Found());
    return found;
}

void ReadAhead::Run()
{
    std::uint64_t offset = 0;
    std::size_t next = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_free == 0)
                m_changed.wait(lock, [this] { return m_stop || m_free >= kRefill; });
            if (m_stop)
                return;
            --m_free;
        }
        const qint64 n = ReadBlock(next, offset);
        const std::lock_guard<std::mutex> lock(m_mutex);
        // An end or a failure is queued as a block of its own, after the
        // blocks before it.
        m_ready.emplace_back(next, n);
        if (n <= 0) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        next = (next + 1) % m_buffers.size();
        m_changed.notify_all();
    }
}

} // namespace kaduhoz
