/*
 * Smooths the speed between samples and corrects for the short history at the start. Reset or the
 * first Sample sets the base; each later Sample measures against the one before.
 */
#include "RateMeter.h"

#include <cmath>

namespace kaduhoz::cli {

namespace {

constexpr double kWindowMs = 5000.0;

} // namespace

void RateMeter::Reset(qint64 nowMs, std::uint64_t bytes)
{
    m_started = true;
    m_lastMs = nowMs;
    m_lastGrowthMs = nowMs;
    m_lastBytes = bytes;
    m_average = 0.0;
    m_weight = 0.0;
}

void RateMeter::Sample(qint64 nowMs, std::uint64_t bytes)
{
    if (!m_started) {
        Reset(nowMs, bytes);
        return;
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge rate.
    if (bytes < m_lastBytes) {
        m_lastBytes = bytes;
        m_lastGrowthMs = nowMs;
    }
    const qint64 elapsed = nowMs - m_lastMs;
    if (elapsed <= 0)
        return;
    const double rate = static_cast<double>(bytes - m_lastBytes) * 1000.0 / static_cast<double>(elapsed);
    const double alpha = 1.0 - std::exp(-static_cast<double>(elapsed) / kWindowMs);
    m_average += alpha * (rate - m_average);
    m_weight += alpha * (1.0 - m_weight);
    if (bytes > m_lastBytes)
        m_lastGrowthMs = nowMs;
    m_lastBytes = bytes;
    m_lastMs = nowMs;
}

double RateMeter::Rate() const
{
    // After one sample both hold the same alpha, about 0.18 for one second, so the quotient is
    // that sample's rate.
    return m_weight > 0.0 ? m_average / m_weight : 0.0;
}

qint64 RateMeter::IdleMs(qint64 nowMs) const
{
    return m_started ? nowMs - m_lastGrowthMs : 0;
}

} // namespace kaduhoz::cli
