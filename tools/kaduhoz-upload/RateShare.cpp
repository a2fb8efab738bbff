/*
 * Keeps who is posting and the rate each worker was last told, so Update returns only the
 * differences, which the caller has to pass on.
 */
#include "RateShare.h"

#include <algorithm>

namespace kaduhoz::cli {

// Initial() reads m_total and m_posting, so both must stay declared before m_told.
RateShare::RateShare(std::uint64_t bytesPerSecond, int workers)
    : m_total(bytesPerSecond)
    , m_posting(static_cast<size_t>((std::max)(1, workers)), false)
    , m_told(m_posting.size(), Initial())
{
}

std::uint64_t RateShare::Initial() const
{
    if (m_total == 0)
        return 0;
    return (std::max<std::uint64_t>)(1, m_total / m_posting.size());
}

std::vector<std::pair<int, std::uint64_t>> RateShare::Update(int worker, bool posting)
{
    std::vector<std::pair<int, std::uint64_t>> changes;
    if (m_total == 0 || worker < 0 || static_cast<size_t>(worker) >= m_posting.size())
        return changes;
    m_posting[static_cast<size_t>(worker)] = posting;
    const auto count = static_cast<std::uint64_t>(std::count(m_posting.begin(), m_posting.end(), true));
    // At 1000 with four workers, two posting get 500 each and the others stay at 250. The floor of
    // 1 matters because 0 means no cap.
    const std::uint64_t share = count == 0 ? Initial() : (std::max<std::uint64_t>)(1, m_total / count);
    for (size_t w = 0; w < m_posting.size(); ++w) {
        const std::uint64_t rate = m_posting[w] ? share : Initial();
        if (rate != m_told[w]) {
            m_told[w] = rate;
            changes.emplace_back(static_cast<int>(w), rate);
        }
    }
    return changes;
}

} // namespace kaduhoz::cli
