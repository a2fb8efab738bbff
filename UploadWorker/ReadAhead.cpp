#include "ReadAhead.h"

#include "DelimiterScanner.h"
#include "OpenedFile.h"

#include <algorithm>

namespace kaduhoz {

namespace {
// How far ahead of the block being read the system is asked to read, and
// how much it is asked for at once: a request per few blocks, not per block.
constexpr std::uint64_t kAheadBytes = 8 << 20;
constexpr std::uint64_t kAskBytes = 4 << 20;
}

ReadAhead::ReadAhead(OpenedFile& file, std::uint64_t limit, std::size_t blockBytes,
                     const std::vector<QByteArray>& delimiters)
    : m_file(file)
    , m_limit(limit)
    , m_buffer(blockBytes)
{
    for (const QByteArray& delimiter : delimiters)
        m_scanners.push_back(std::make_unique<DelimiterScanner>(delimiter));
}

ReadAhead::~ReadAhead() = default;

qint64 ReadAhead::Next(const char*& data)
{
    data = m_buffer.data();
    const auto want = static_cast<qint64>((std::min)(static_cast<std::uint64_t>(m_buffer.size()), m_limit - m_offset));
    if (want <= 0)
        return 0;
    // A file of one block needs no hint. For a larger one the system is
    // asked for the blocks after this one, a few MiB at a time.
    if (m_limit > m_buffer.size() && m_asked < m_offset + kAheadBytes) {
        const std::uint64_t from = (std::max)(m_asked, m_offset + m_buffer.size());
        const std::uint64_t to = (std::min)(m_offset + kAheadBytes + kAskBytes, m_limit);
        if (from < to)
            m_file.WillRead(from, to - from);
        m_asked = to;
    }
    const qint64 n = m_file.ReadAt(m_offset, m_buffer.data(), want);
    if (n > 0) {
        DelimiterScanner::FeedAll(m_scanners, m_buffer.data(), static_cast<std::size_t>(n));
        m_offset += static_cast<std::uint64_t>(n);
    }
    return n;
}

std::vector<bool> ReadAhead::Found() const
{
    std::vector<bool> found;
    for (const auto& scanner : m_scanners)
        found.push_back(scanner->Found());
    return found;
}

} // namespace kaduhoz
