#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace kaduhoz {

// Reads a file once through a reused buffer, only to learn whether each
// delimiter occurs in it: for a file whose digest the host gave, so that
// nothing hashes it before the send. Reads at most expected + 1 bytes.
class DelimiterPass
{
public:
    struct Result
    {
        bool read = false;        // opened and read to its end without an error
        std::uint64_t bytes = 0;  // bytes read
        std::vector<bool> found;  // one per delimiter
    };

    static Result Scan(const QString& path, std::uint64_t expected, const std::vector<QByteArray>& delimiters);

    DelimiterPass() = delete;
};

} // namespace kaduhoz
