#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kaduhoz {

class DelimiterScanner;
class OpenedFile;

// Reads a file block by block on the caller's thread and looks for
// delimiters in each block as it comes. The system is asked to read the
// blocks after it meanwhile, so that a file not yet in memory comes from the
// disk while the caller hashes. A thread of our own that read ahead hid the
// copy from the system's cache but woke once every few blocks; the caller's
// digest (OpenSSL's, faster than Qt's) now pays for the copy.
class ReadAhead
{
public:
    // Reads at most limit bytes from the start of the file.
    ReadAhead(OpenedFile& file, std::uint64_t limit, std::size_t blockBytes, const std::vector<QByteArray>& delimiters);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    // The next block, valid until the next call: its size, 0 at the end,
    // -1 when a read failed.
    qint64 Next(const char*& data);
    // After the end: one answer per delimiter, for the bytes read.
    std::vector<bool> Found() const;

private:
    OpenedFile& m_file;  // not owned; outlives this
    const std::uint64_t m_limit;
    std::uint64_t m_offset = 0;
    std::uint64_t m_asked = 0;  // the system was asked to read up to here
    std::vector<std::unique_ptr<DelimiterScanner>> m_scanners;  // owned
    std::vector<char> m_buffer;
};

} // namespace kaduhoz
