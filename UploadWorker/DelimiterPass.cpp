/*
 * Feeds a file, block by block, to one scanner per delimiter, so a single pass answers for them
 * all, and returns their flags in the order given with the number of bytes read.
 */
#include "DelimiterPass.h"

#include "DelimiterScanner.h"

#include <QFile>

#include <algorithm>
#include <memory>

namespace kaduhoz {

namespace {

constexpr std::uint64_t kBlockBytes = 4 << 20;

} // namespace

DelimiterPass::Result DelimiterPass::Scan(const QString& path, std::uint64_t expected,
                                          const std::vector<QByteArray>& delimiters)
{
    Result result;
    std::vector<std::unique_ptr<DelimiterScanner>> scanners;
    for (const QByteArray& delimiter : delimiters)
        scanners.push_back(std::make_unique<DelimiterScanner>(delimiter));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        // The extra byte exposes a file longer than expected: with expected 10, a 12-byte file
        // gives bytes 11.
        const std::uint64_t limit = expected + 1;
        std::vector<char> buffer(static_cast<size_t>((std::min)(kBlockBytes, limit)));
        for (;;) {
            const auto want = static_cast<qint64>((std::min)(static_cast<std::uint64_t>(buffer.size()), limit - result.bytes));
            const qint64 n = want == 0 ? 0 : file.read(buffer.data(), want);
            if (n < 0)
                break;
            // The file ended or the limit was reached, since want 0 lands here too; a failed open
            // or read leaves read false.
            if (n == 0) {
                result.read = true;
                break;
            }
            for (auto& scanner : scanners)
                scanner->Feed(buffer.data(), static_cast<size_t>(n));
            result.bytes += static_cast<std::uint64_t>(n);
        }
    }
    for (const auto& scanner : scanners)
        result.found.push_back(scanner->Found());
    return result;
}

} // namespace kaduhoz
