#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kaduhoz::cli {

// --limit-rate across the worker processes: each worker caps its own
// storage uploads (UploadSettings::SetMaxUploadRate), and the coordinator
// splits the one rate between them. The workers posting a file now share it
// equally; a worker that is not posting keeps the smallest part (the rate
// over the number of workers), so one that starts a post sends at no more
// than that until it is told its share, which follows its "uploading" report
// at once. The sum thus stays at the rate, but for the moment between a
// post's start and its share's arrival.
class RateShare
{
public:
    RateShare(std::uint64_t bytesPerSecond, int workers);

    bool Active() const { return m_total != 0; }
    // What every worker starts with: the smallest part; 0 without a cap.
    std::uint64_t Initial() const;
    // A worker began (true) or ended (false) posting a file, or is gone
    // (false). The rates to tell: (worker, bytes per second), for the
    // workers whose rate changes.
    std::vector<std::pair<int, std::uint64_t>> Update(int worker, bool posting);

private:
    std::uint64_t m_total;
    std::vector<bool> m_posting;
    std::vector<std::uint64_t> m_told;
};

} // namespace kaduhoz::cli
