#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace kaduhoz::cli {

// Turns the paths given on the command line into the files to upload: only
// regular files are taken, so a FIFO or a device can never stall the batch.
class InputFiles
{
public:
    struct Entry
    {
        QString path;    // as given, or found under a directory given
        QString error;   // why it cannot be uploaded; empty when it can
        qint64 size = -1;
    };

    InputFiles(bool recursive, bool hidden);

    // One entry per path given; with recursion a directory gives its regular
    // files (sorted by path) instead. Entries inside a directory that are not
    // regular files are left out and listed in Skipped().
    std::vector<Entry> Expand(const QStringList& paths);
    const std::vector<Entry>& Skipped() const { return m_skipped; }

    // Why `path` is not a regular file that can be read ("is a FIFO, not a
    // regular file"); empty when it is one. Never opens anything but a
    // regular file.
    static QString Problem(const QString& path, qint64* size = nullptr);

private:
    void Walk(const QString& directory, std::vector<Entry>& entries);

    bool m_recursive;
    bool m_hidden;
    std::vector<Entry> m_skipped;
};

} // namespace kaduhoz::cli
