#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz {

class DelimiterScanner;
class OpenedFile;

// Reads a file block by block on a thread of its own, a few blocks ahead of
// the caller, and looks for delimiters in each block as it comes, so that the
// caller's thread is left to hash. A file that fits in one block is read on
// the caller's thread: a thread would cost more than it saves.
class ReadAhead
{
public:
    // Reads at most limit bytes from the start of the file.
    ReadAhead(OpenedFile& file, std::uint64_t limit, std::size_t blockBytes, const std::vector<QByteArray>& delimiters);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();  // stops the thread, however far it read

    // The next block, valid until the next call: its size, 0 at the end,
    // -1 when a read failed.
    qint64 Next(const char*& data);
    // After the end: one answer per delimiter, for the bytes read.
    std::vector<bool> Found() const;

private:
    void Run();
    qint64 ReadBlock(std::size_t index, std::uint64_t& offset);

    OpenedFile& m_file;  // not owned; outlives this
    const std::uint64_t m_limit;
    const bool m_inline;
    std::uint64_t m_inlineOffset = 0;  // the caller's alone, when inline
    std::vector<std::unique_ptr<DelimiterScanner>> m_scanners;  // owned; the thread's until the end
    std::vector<std::vector<char>> m_buffers;                   // owned; a ring
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<std::size_t, qint64>> m_ready;  // buffer index and size, in file order
    std::size_t m_free;       // buffers the thread may fill
    bool m_held = false;      // the caller holds the oldest buffer handed out
    bool m_ended = false;     // the thread read its last block (or failed)
    bool m_stop = false;
    std::thread m_thread;     // started last, joined by the destructor
};

} // namespace kaduhoz
