#include "DelimiterScanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kaduhoz {

DelimiterScanner::DelimiterScanner(QByteArray delimiter)
    : m_delimiter(std::move(delimiter))
{
    if (m_delimiter.isEmpty())
        m_found = true;  // the empty string occurs everywhere
    else
        m_searcher = std::make_unique<Searcher>(m_delimiter.constData(), m_delimiter.constData() + m_delimiter.size());
}

DelimiterScanner::~DelimiterScanner() = default;

bool DelimiterScanner::Contains(const char* data, std::size_t size) const
{
    const auto length = static_cast<std::size_t>(m_delimiter.size());
    if (size < length)
        return false;
    const char* const end = data + size;
    const char* const lastStart = end - length;
    // Most files hold the delimiter's first byte rarely, and memchr skips to
    // each one several times faster than a general search moves. Data full
    // of that byte goes on with the general search, whose pace it does not
    // change.
    std::size_t candidates = 64 + size / 128;
    const char* at = data;
    while (at <= lastStart) {
        const void* hit = std::memchr(at, m_delimiter.at(0), static_cast<std::size_t>(lastStart - at) + 1);
        if (!hit)
            return false;
        at = static_cast<const char*>(hit);
        if (length == 1
            || (at[1] == m_delimiter.at(1) && std::memcmp(at + 1, m_delimiter.constData() + 1, length - 1) == 0))
            return true;
        ++at;
        if (--candidates == 0)
            return std::search(at, end, *m_searcher) != end;
    }
    return false;
}

void DelimiterScanner::Feed(const char* data, std::size_t size)
{
    if (m_found || size == 0)
        return;
    const auto keep = static_cast<std::size_t>(m_delimiter.size() - 1);
    // An occurrence that starts in the tail ends within the first keep bytes
    // of this block: look at the two joined, then at the block alone.
    if (!m_tail.isEmpty()) {
        QByteArray seam = m_tail;
        seam.append(data, static_cast<int>((std::min)(size, keep)));
        if (Contains(seam.constData(), static_cast<std::size_t>(seam.size()))) {
            m_found = true;
            return;
        }
    }
    if (Contains(data, size)) {
        m_found = true;
        return;
    }
    if (size >= keep) {
        m_tail = QByteArray(data + (size - keep), static_cast<int>(keep));
    } else {
        m_tail.append(data, static_cast<int>(size));
        m_tail = m_tail.right(static_cast<int>(keep));
    }
}

} // namespace kaduhoz
