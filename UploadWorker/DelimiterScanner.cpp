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

bool DelimiterScanner::InSeam(const char* data, std::size_t size) const
{
    if (m_tail.isEmpty())
        return false;
    // An occurrence that starts in the tail ends within the first keep bytes
    // of this block: look at the two joined.
    const auto keep = static_cast<std::size_t>(m_delimiter.size() - 1);
    QByteArray seam = m_tail;
    seam.append(data, static_cast<int>((std::min)(size, keep)));
    return Contains(seam.constData(), static_cast<std::size_t>(seam.size()));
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
    if (InSeam(data, size) || Contains(data, size)) {
        m_found = true;
        return;
    }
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
        scanner->m_found = scanner->InSeam(data, size);
    MarkOccurring(group, data, size);
    for (DelimiterScanner* scanner : group) {
        if (!scanner->m_found)
            scanner->KeepTail(data, size);
    }
}

void DelimiterScanner::MarkOccurring(const std::vector<DelimiterScanner*>& group, const char* data, std::size_t size)
{
    const char first = group.front()->m_delimiter.at(0);
    const char second = group.front()->m_delimiter.at(1);
    std::size_t longest = 0;
    std::size_t left = 0;  // not yet found
    for (const DelimiterScanner* scanner : group) {
        longest = (std::max)(longest, static_cast<std::size_t>(scanner->m_delimiter.size()));
        left += scanner->m_found ? 0 : 1;
    }
    // Where the first two bytes stand at i: each delimiter that fits there.
    const auto markAt = [&](std::size_t i) {
        for (DelimiterScanner* scanner : group) {
            const QByteArray& delimiter = scanner->m_delimiter;
            const auto length = static_cast<std::size_t>(delimiter.size());
            if (!scanner->m_found && i + length <= size
                && std::memcmp(data + i + 2, delimiter.constData() + 2, length - 2) == 0) {
                scanner->m_found = true;
                --left;
            }
        }
    };
    // As Contains does for one delimiter: stretches without the first two
    // bytes are passed over in wide compares, and data full of them goes on
    // with each delimiter's general search.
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
            for (DelimiterScanner* scanner : group) {
                if (!scanner->m_found)
                    scanner->m_found = std::search(from, data + size, *scanner->m_searcher) != data + size;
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
