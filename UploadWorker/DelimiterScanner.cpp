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

void DelimiterScanner::Mark(const char* data, std::size_t size)
{
    if (m_delimiter.size() < 2) {
        m_found = m_found || std::search(data, data + size, *m_searcher) != data + size;
        return;
    }
    DelimiterScanner* const self = this;
    MarkOccurring(&self, 1, data, size);
}

void DelimiterScanner::MarkInSeam(const char* data, std::size_t size)
{
    if (m_tail.isEmpty())
        return;
    // An occurrence that starts in the tail ends within the first keep bytes
    // of this block: look at the two joined.
    const auto keep = static_cast<std::size_t>(m_delimiter.size() - 1);
    QByteArray seam = m_tail;
    seam.append(data, static_cast<int>((std::min)(size, keep)));
    Mark(seam.constData(), static_cast<std::size_t>(seam.size()));
}

void DelimiterScanner::KeepTail(const char* data, std::size_t size)
{
    const auto keep = static_cast<std::size_t>(m_delimiter.size() - 1);
    if (size >= keep) {
        m_tail = QByteArray(data + (size - keep), static_cast<int>(keep));
    } else {
        m_tail.append(data, static_cast<int>(size));
        m_tail = m_tail.right(static_cast<int>(keep));
    }
}

void DelimiterScanner::Feed(const char* data, std::size_t size)
{
    if (m_found || size == 0)
        return;
    MarkInSeam(data, size);
    if (!m_found)
        Mark(data, size);
    if (!m_found)
        KeepTail(data, size);
}

void DelimiterScanner::FeedAll(const std::vector<std::unique_ptr<DelimiterScanner>>& scanners, const char* data,
                               std::size_t size)
{
    if (size == 0)
        return;
    std::vector<DelimiterScanner*> group;
    for (const auto& scanner : scanners) {
        if (scanner->m_found)
            continue;
        const QByteArray& delimiter = scanner->m_delimiter;
        if (delimiter.size() >= 2 && (group.empty() || delimiter.startsWith(group.front()->m_delimiter.left(2))))
            group.push_back(scanner.get());
        else
            scanner->Feed(data, size);
    }
    if (group.size() < 2) {
        for (DelimiterScanner* scanner : group)
            scanner->Feed(data, size);
        return;
    }
    for (DelimiterScanner* scanner : group)
        scanner->MarkInSeam(data, size);
    MarkOccurring(group.data(), group.size(), data, size);
    for (DelimiterScanner* scanner : group) {
        if (!scanner->m_found)
            scanner->KeepTail(data, size);
    }
}

void DelimiterScanner::MarkOccurring(DelimiterScanner* const* group, std::size_t count, const char* data, std::size_t size)
{
    DelimiterScanner* const* const end = group + count;
    const char first = group[0]->m_delimiter.at(0);
    const char second = group[0]->m_delimiter.at(1);
    std::size_t longest = 0;
    std::size_t left = 0;  // not yet found
    for (auto it = group; it != end; ++it) {
        longest = (std::max)(longest, static_cast<std::size_t>((*it)->m_delimiter.size()));
        left += (*it)->m_found ? 0 : 1;
    }
    // Where the first two bytes stand at i: each delimiter that fits there.
    const auto markAt = [&](std::size_t i) {
        for (auto it = group; it != end; ++it) {
            const QByteArray& delimiter = (*it)->m_delimiter;
            const auto length = static_cast<std::size_t>(delimiter.size());
            if (!(*it)->m_found && i + length <= size
                && std::memcmp(data + i + 2, delimiter.constData() + 2, length - 2) == 0) {
                (*it)->m_found = true;
                --left;
            }
        }
    };
    // Most files hold the first two bytes side by side rarely: each stretch
    // is looked at as a whole for them, in a loop the compiler turns into
    // wide compares, and only a stretch that holds them is looked at byte by
    // byte. Data full of them goes on with each delimiter's general search,
    // whose pace they do not change.
    constexpr std::size_t kStretch = 64;
    std::size_t candidates = 64 + size / 128;
    const std::size_t starts = size >= longest ? size - longest + 1 : 0;
    std::size_t i = 0;
    for (; left > 0 && i + kStretch <= starts; i += kStretch) {
        const char* const stretch = data + i;
        unsigned char pair = 0;
        for (std::size_t k = 0; k < kStretch; ++k)
            pair |= static_cast<unsigned char>((stretch[k] == first) & (stretch[k + 1] == second));
        if (!pair)
            continue;
        for (std::size_t k = 0; k < kStretch; ++k) {
            if (stretch[k] == first && stretch[k + 1] == second)
                markAt(i + k);
        }
        if (--candidates == 0) {
            const char* const from = data + i + kStretch;
            for (auto it = group; it != end; ++it) {
                if (!(*it)->m_found)
                    (*it)->m_found = std::search(from, data + size, *(*it)->m_searcher) != data + size;
            }
            return;
        }
    }
    for (; left > 0 && i + 1 < size; ++i) {
        if (data[i] == first && data[i + 1] == second)
            markAt(i);
    }
}

} // namespace kaduhoz
