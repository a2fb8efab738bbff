#pragma once

#include <QtGlobal>

#include <cstdint>

namespace kaduhoz::cli {

// The speed of a count of bytes that grows in bursts: an exponentially
// weighted average over about five seconds, so one fast or slow moment does
// not swing the time left, and a stall pulls it down as it goes on. Early on,
// before five seconds have passed, it is the plain average so far.
class RateMeter
{
public:
    // Starts over from `bytes` at `nowMs` (a new file, a new phase).
    void Reset(qint64 nowMs, std::uint64_t bytes);
    // The count at `nowMs`; a count that went down (a retry sends from the
    // start again) is taken as the new base.
    void Sample(qint64 nowMs, std::uint64_t bytes);

    bool Started() const { return m_started; }
    // Bytes a second; 0 before anything moved.
    double Rate() const;
    // Since the count last grew (or since Reset).
    qint64 IdleMs(qint64 nowMs) const;

private:
    bool m_started = false;
    qint64 m_lastMs = 0;
    qint64 m_lastGrowthMs = 0;
    std::uint64_t m_lastBytes = 0;
    double m_average = 0.0;  // the weighted average, biased towards 0 early on
    double m_weight = 0.0;   // how much of it is real: divides the bias out
};

} // namespace kaduhoz::cli
