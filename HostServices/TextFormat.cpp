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
    for (int i = 0; i < text.size(); ++i) {
        const ushort code = text[i].unicode();
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
            out += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
            continue;
        }
        uint point = code;
        int units = 1;
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            point = QChar::surrogateToUcs4(code, text[i + 1].unicode());
            units = 2;
        }
        // Format characters (bidi embeddings, overrides, isolates and marks,
        // zero-width spaces and joiners, the BOM), line and paragraph
        // separators and halves of a surrogate pair: shown raw they reorder
        // or hide what follows, or take no column though counted as one.
        const QChar::Category category = QChar::category(point);
        if (category == QChar::Other_Format || category == QChar::Separator_Line || category == QChar::Separator_Paragraph
            || (units == 1 && QChar::isSurrogate(code))) {
            const QString digits = QString::number(point, 16).toUpper();
            out += point > 0xffff ? QStringLiteral("\\U") + digits.rightJustified(8, QLatin1Char('0'))
                                  : QStringLiteral("\\u") + digits.rightJustified(4, QLatin1Char('0'));
        } else {
            out += text.mid(i, units);
        }
        i += units - 1;
    }
    return out;
}

} // namespace kaduhoz
