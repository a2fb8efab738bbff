#include "Units.h"

#include <cmath>

namespace kaduhoz::cli {

namespace {

QString Scaled(double value, const char* const* units, int count)
{
    // One rule for every size and speed: a unit holds numbers below 1000
    // (past that the next one takes over: "0.98 MiB", never "1019.0 KiB"),
    // and a scaled number always has two decimals.
    int unit = 0;
    while (value >= 1000.0 && unit + 1 < count) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 %2").arg(static_cast<qint64>(std::llround(value))).arg(QLatin1String(units[0]));
    QString number = QString::number(value, 'f', 2);
    // 999.996 rounds up to "1000.00": the next unit says it.
    if (number.toDouble() >= 1000.0 && unit + 1 < count) {
        value /= 1024.0;
        ++unit;
        number = QString::number(value, 'f', 2);
    }
    return QStringLiteral("%1 %2").arg(number, QLatin1String(units[unit]));
}

} // namespace

QString Units::Bytes(std::uint64_t bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    return Scaled(static_cast<double>(bytes), units, 5);
}

QString Units::Rate(double bytesPerSecond)
{
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond <= 0.0)
        return QStringLiteral("-");
    static const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    return Scaled(bytesPerSecond, units, 5);
}

QString Units::Duration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 360000.0)
        return QStringLiteral("-");
    const qint64 total = static_cast<qint64>(std::ceil(seconds));
    const qint64 hours = total / 3600;
    const qint64 minutes = (total / 60) % 60;
    const qint64 rest = total % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

} // namespace kaduhoz::cli
