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
    if (length < 2)
        return std::search(data, data + size, *m_searcher) != data + size;
    const char* const end = data + size;
    const std::size_t starts = size - length + 1;  // where an occurrence may begin
    const char first = m_delimiter.at(0);
    const char second = m_delimiter.at(1);
    const auto matchesAt = [&](std::size_t i) {
        return data[i] == first && data[i + 1] == second
               && std::memcmp(data + i + 2, m_delimiter.constData() + 2, length - 2) == 0;
    };
    // Most files hold the delimiter's first two bytes side by side rarely:
    // each stretch is looked at as a whole for them, in a loop the compiler
    // turns into wide compares, and only a stretch that holds them is looked
    // at byte by byte. Data full of them goes on with the general search,
    // whose pace they do not change.
    constexpr std::size_t kStretch = 64;
    std::size_t candidates = 64 + size / 128;
    std::size_t i = 0;
    for (; i + kStretch <= starts; i += kStretch) {
        const char* const stretch = data + i;
        unsigned char pair = 0;
        for (std::size_t k = 0; k < kStretch; ++k)
            pair |= static_cast<unsigned char>((stretch[k] == first) & (stretch[k + 1] == second));
        if (!pair)
            continue;
        for (std::size_t k = 0; k < kStretch; ++k) {
            if (matchesAt(i + k))
                return true;
        }
        if (--candidates == 0)
            return std::search(data + i + kStretch, end, *m_searcher) != end;
    }
    for (; i < starts; ++i) {
        if (matchesAt(i))
            return true;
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
