#include "DelimiterScanner.h"

#include <algorithm>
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
    return std::search(data, data + size, *m_searcher) != data + size;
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
