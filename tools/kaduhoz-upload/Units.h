#pragma once

#include <QString>

#include <cstdint>

namespace kaduhoz::cli {

// How the command writes sizes, rates and durations for people: binary units
// (B, KiB, MiB, GiB, TiB); a number stays below 1000 of its unit and, scaled,
// has two decimals.
class Units
{
public:
    // "0 B", "999 B", "0.98 KiB", "64.00 KiB", "3.00 MiB", "1.50 GiB"
    static QString Bytes(std::uint64_t bytes);
    // "12.30 MiB/s"; "-" when nothing can be said yet
    static QString Rate(double bytesPerSecond);
    // "0:07", "12:34", "1:02:03"; "-" for a negative or endless duration
    static QString Duration(double seconds);
};

} // namespace kaduhoz::cli
