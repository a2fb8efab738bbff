#include "TextFormat.h"

#include "UrlEncoder.h"

#include <QUrl>

namespace kaduhoz {

QString TextFormat::Seconds(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0) + QStringLiteral(" s");
}

QString TextFormat::RoundedSeconds(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

QString TextFormat::HostName(const QString& address)
{
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty())
        return UrlEncoder::LoggableAddress(address, false);
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

QString TextFormat::Bytes(std::uint64_t count)
{
    if (count < 1024)
        return QString::number(count) + (count == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(count) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Gibibytes and up with two decimals: 5.00 GiB and 5.01 GiB differ by 10 MiB.
    return QString::number(value, 'f', unit >= 2 ? 2 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString TextFormat::Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029)
            out += QStringLiteral("\\x%1").arg(code, code > 0xff ? 4 : 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace kaduhoz
