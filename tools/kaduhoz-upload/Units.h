#pragma once

#include <QString>

#include <cstdint>

namespace kaduhoz::cli {

// How the command writes sizes, rates and durations for people: binary units
// (B, KiB, MiB, GiB, TiB), three significant digits at most past the point.
class Units
{
public:
    // "0 B", "1023 B", "1.0 KiB", "64.0 KiB", "1.50 GiB"
    static QString Bytes(std::uint64_t bytes);
    // "12.3 MiB/s"; "-" when nothing can be said yet
    static QString Rate(double bytesPerSecond);
    // "0:07", "12:34", "1:02:03"; "-" for a negative or endless duration
    static QString Duration(double seconds);
};

} // namespace kaduhoz::cli
