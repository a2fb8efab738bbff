#pragma once

// Internal to the library: neither exported nor installed.

#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace kaduhoz {

// The task's file, opened once and checked through its open handle: every
// later read (the hash pass, a scan for a fresh boundary, each send) is of
// this same file, whatever happens to its path meanwhile.
class OpenedFile
{
public:
    enum class Outcome {
        Opened,
        NotRegular,  // the open handle is of a FIFO, device, socket or directory
        Replaced,    // the path names another file than the one just opened
        Unreadable,  // it cannot be opened
    };

    // Opens without waiting (a FIFO put in the file's place cannot block
    // the open) and checks that the handle is of a regular file, the one
    // the path names, of the size it reports. Empty unless Opened.
    static std::shared_ptr<OpenedFile> Open(const QString& path, Outcome& outcome);

    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    QString Path() const { return m_path; }
    std::uint64_t Size() const { return m_size; }  // when it was opened
    // The size of the open file now; -1 when it cannot be told.
    qint64 CurrentSize() const;

    // Up to count bytes from offset; fewer at the end, -1 on an error.
    // Sends that overlap (one cancelled, the next begun) may read at once.
    qint64 ReadAt(std::uint64_t offset, char* data, qint64 count);
    // A hint that these bytes will be read soon, so that the system reads
    // them from the disk meanwhile; it does not wait for them.
    void WillRead(std::uint64_t offset, std::uint64_t count);

private:
    OpenedFile() = default;

    QString m_path;
    std::uint64_t m_size = 0;
    mutable std::mutex m_mutex;  // one read position for all readers
    QFile m_file;                // owned; read-only, unbuffered
};

} // namespace kaduhoz
