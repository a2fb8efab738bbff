#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace kaduhoz::cli {

// Turns the paths given on the command line into the files to upload: only
// regular files are taken, so a FIFO or a device can never stall the batch;
// the same file named twice is taken once.
class InputFiles
{
public:
    struct Entry
    {
        QString path;    // as given, or found under a directory given
        QString error;   // why it cannot be uploaded; empty when it can
        qint64 size = -1;
        QString name;    // the name it is registered under
    };

    struct Selection
    {
        bool recursive = false;
        bool hidden = false;        // with recursion: take hidden entries too
        bool nameFromPath = false;  // a file under a folder is named by its path below it
        QStringList include;        // with recursion: globs a file must match, any of them
        QStringList exclude;        // with recursion: globs that leave a file out
    };

    explicit InputFiles(Selection selection);

    // One entry per file; with recursion a directory gives its regular files
    // (sorted by path) instead. Entries inside a directory that are not
    // regular files are left out and listed in Skipped().
    std::vector<Entry> Expand(const QStringList& paths);
    const std::vector<Entry>& Skipped() const { return m_skipped; }
    // What else was left out: hidden entries (a hidden folder counts once),
    // files the globs left out, and a file named more than once ("a.kdc:
    // named 3 times, taken once").
    int HiddenSkipped() const { return m_hiddenSkipped; }
    int Excluded() const { return m_excluded; }
    const QStringList& Duplicates() const { return m_duplicates; }

    // One warning per name that more than one of `entries` would be
    // registered under.
    QStringList NameCollisions(const std::vector<Entry>& entries) const;
    // Why nothing is left to upload: "5 hidden entries skipped; --hidden takes them".
    QString NothingReason() const;

    // Why `path` is not a regular file that can be read ("is a FIFO, not a
    // regular file"); empty when it is one. Never opens anything but a
    // regular file.
    static QString Problem(const QString& path, qint64* size = nullptr);
    // The paths in a list file, one a line or, `nulSeparated`, each ended by
    // a NUL ("-": standard input); false and `error` when it cannot be read
    // or holds a NUL though read as lines.
    static bool ReadList(const QString& file, bool nulSeparated, QStringList* paths, QString* error);
    // Whether a path below a folder matches a glob: without "/" the glob is
    // matched against the file name; "*" and "?" stay within a folder, "**"
    // crosses folders.
    static bool Matches(const QString& relative, const QString& glob);

private:
    void Walk(const QString& base, const QString& directory, std::vector<Entry>& entries);
    bool Selected(const QString& relative);

    Selection m_selection;
    std::vector<Entry> m_skipped;
    int m_hiddenSkipped = 0;
    int m_excluded = 0;
    QStringList m_duplicates;
};

} // namespace kaduhoz::cli
