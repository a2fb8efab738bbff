#pragma once

#include <KaduHozHostServicesExport.h>

#include <QString>

#include <chrono>
#include <cstdint>

namespace kaduhoz {

// How the library writes durations, hosts and sizes in the texts a person
// reads (failure reasons, log entries), the same wherever they appear.
class KADUHOZ_HOST_EXPORT TextFormat
{
public:
    // "30 s", "0.25 s": the shortest exact decimal of the seconds.
    static QString Seconds(std::chrono::milliseconds duration);
    // "1.2 s": one decimal, for delays that are random anyway.
    static QString RoundedSeconds(std::chrono::milliseconds duration);
    // "127.0.0.1:4711": the host and port of an address, never its user info.
    static QString HostName(const QString& address);
    // "512 bytes", "120.0 MiB", "2.00 GiB".
    static QString Bytes(std::uint64_t count);
    // The text with each control character written as "\xHH", so that a
    // peer's text cannot start a new log line or move the terminal's cursor,
    // and each format character (bidi controls, zero-width characters, the
    // BOM), line or paragraph separator and unpaired surrogate as "\u202E"
    // ("\U000E0001" past the first plane), so that it cannot reorder or hide
    // what is shown. The one rule for every text a person reads.
    static QString Printable(const QString& text);

    TextFormat() = delete;
};

} // namespace kaduhoz
