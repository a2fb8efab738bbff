/*
 * Turns the paths and folders named by the user into a list of files to upload, each with a name,
 * a size and, where it cannot be taken, an error. Expand does the work: it walks folders through
 * Walk, which filters with Selected and checks with Problem, then drops repeated namings of one
 * file. What was hidden, excluded or skipped is counted on the way, and NothingReason reads those
 * counts afterwards. NameCollisions works on a finished list and compares contents to foretell
 * renames.
 */
#include "InputFiles.h"

#include "Console.h"
#include "NameCodec.h"

#include <UploadTask/UploadTask.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kaduhoz::cli {

namespace {

QString GlobPattern(const QString& glob)
{
    QString pattern;
    for (int i = 0; i < glob.size(); ++i) {
        const QChar c = glob[i];
        if (c == QLatin1Char('*')) {
            if (i + 1 < glob.size() && glob[i + 1] == QLatin1Char('*')) {
                ++i;
                // "**/" also matches no folder at all.
                if (i + 1 < glob.size() && glob[i + 1] == QLatin1Char('/')) {
                    ++i;
                    pattern += QStringLiteral("(?:.*/)?");
                } else {
                    pattern += QStringLiteral(".*");
                }
            } else {
                pattern += QStringLiteral("[^/]*");
            }
        } else if (c == QLatin1Char('?')) {
            pattern += QStringLiteral("[^/]");
        } else if (c == QLatin1Char('[')) {
            // The search starts two further on, so that a "]" right after the opening bracket is a
            // member of the set: in "[]a]" the bracket found is the last one and the set is "]a".
            // Without any closing bracket the "[" stands for itself.
            const int close = glob.indexOf(QLatin1Char(']'), i + 2);
            if (close < 0) {
                pattern += QStringLiteral("\\[");
                continue;
            }
            QString set = glob.mid(i + 1, close - i - 1);
            // Globs negate with "!", regular expressions with "^": "[!0-9]" becomes "[^0-9]".
            // Backslashes are doubled below because a regular expression would read them as
            // escapes.
            if (set.startsWith(QLatin1Char('!')))
                set[0] = QLatin1Char('^');
            pattern += QLatin1Char('[') + set.replace(QLatin1String("\\"), QLatin1String("\\\\")) + QLatin1Char(']');
            i = close;
        } else {
            pattern += QRegularExpression::escape(QString(c));
        }
    }
    // Anchored at both ends, so "part" does not match "part0". "\z" is used since "$" would also
    // match before a final line break, which a file name may hold.
    return QStringLiteral("\\A") + pattern + QStringLiteral("\\z");
}

// "part0(3).kdc" of "part0.kdc".
QString Renamed(const QString& name, int n)
{
    // The number goes before the last dot only: "a.tar.gz" gives "a.tar(1).gz". With no dot (-1)
    // or only a leading one (0) it goes to the end, as in ".kdc(1)".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("%1(%2)").arg(name).arg(n);
    return QStringLiteral("%1(%2)%3").arg(name.left(dot)).arg(n).arg(name.mid(dot));
}

} // namespace

InputFiles::InputFiles(Selection selection) : m_selection(std::move(selection)) {}

// Returns an empty text for a file that can be uploaded, and only then fills in the size, which
// may be null. Walk tests the start of the text returned, so the wording "cannot be read" is part
// of the contract.
QString InputFiles::Problem(const QString& path, qint64* size)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("no such file");
    if (info.isDir())
        return QStringLiteral("is a directory (use -r)");
#ifndef _WIN32
    // The kind of a special file, without opening it: opening a FIFO waits
    // for a writer.
    struct stat status {};
    // stat follows links, so a link to a FIFO is reported as a FIFO. When stat itself fails, the
    // general check below decides.
    if (!UploadTask::IsRegularFile(NameCodec::Wide(path)) && ::stat(QFile::encodeName(path).constData(), &status) == 0) {
        if (S_ISFIFO(status.st_mode))
            return QStringLiteral("is a FIFO, not a regular file");
        if (S_ISCHR(status.st_mode))
            return QStringLiteral("is a character device, not a regular file");
        if (S_ISBLK(status.st_mode))
            return QStringLiteral("is a block device, not a regular file");
        if (S_ISSOCK(status.st_mode))
            return QStringLiteral("is a socket, not a regular file");
        return QStringLiteral("is not a regular file");
    }
#endif
    if (!UploadTask::IsRegularFile(NameCodec::Wide(path)))
        return QStringLiteral("is not a regular file");
    // Opening the file is the real test of access, and gives the system's own reason when it
    // fails. It is closed again on return.
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read (%1)").arg(file.errorString());
    if (size)
        *size = info.size();
    return {};
}

bool InputFiles::ReadList(const QString& file, bool nulSeparated, QStringList* paths, QString* error)
{
    QFile list;
    // "-" stands for standard input. For a named file the comma expression sets the name first and
    // yields the result of open.
    const bool opened = file == QLatin1String("-") ? list.open(stdin, QIODevice::ReadOnly)
                                                   : (list.setFileName(file), list.open(QIODevice::ReadOnly));
    if (!opened) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, list.errorString());
        return false;
    }
    const QByteArray bytes = list.readAll();
    // A NUL in a list of lines is a list from "find -print0": read as lines
    // it would end at the first name.
    if (!nulSeparated && bytes.contains('\0')) {
        *error = QStringLiteral("%1 holds NUL bytes: a list of NUL-separated names needs --files-from0 (or -0)")
                     .arg(file == QLatin1String("-") ? QStringLiteral("standard input") : file);
        return false;
    }
    // Names are taken as they are, blanks and carriage returns too; only
    // empty entries are passed over.
    for (const QByteArray& name : bytes.split(nulSeparated ? '\0' : '\n')) {
        // A list usually ends with its separator, so "a\nb\n" splits into "a", "b" and an empty
        // entry. Names are added to what the caller's list already holds.
        if (!name.isEmpty())
            *paths << QFile::decodeName(name);
    }
    return true;
}

// A glob without a slash is tried on the file name alone, so "*.kdc" takes "floor-1/part0.kdc" at
// any depth. One with a slash must match the whole relative path.
bool InputFiles::Matches(const QString& relative, const QString& glob)
{
    const QRegularExpression pattern(GlobPattern(glob));
    if (!glob.contains(QLatin1Char('/')))
        return pattern.match(relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1)).hasMatch();
    return pattern.match(relative).hasMatch();
}

// With no include globs everything starts as taken; otherwise one match is enough. Excludes come
// last and therefore win over includes.
bool InputFiles::Selected(const QString& relative)
{
    bool taken = m_selection.include.isEmpty();
    for (const QString& glob : m_selection.include)
        taken = taken || Matches(relative, glob);
    for (const QString& glob : m_selection.exclude)
        taken = taken && !Matches(relative, glob);
    if (!taken)
        ++m_excluded;
    return taken;
}

// Recurses with the same base throughout, so relative paths are measured from the folder the user
// named, however deep the walk is.
void InputFiles::Walk(const QString& base, const QString& directory, std::vector<Entry>& entries)
{
    // The System filter makes FIFOs, sockets and other special files show up, so that they can be
    // counted as skipped.
    const QFileInfoList found = QDir(directory).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& info : found) {
        if (!m_selection.hidden && info.fileName().startsWith(QLatin1Char('.'))) {
            // A hidden folder counts as one entry, whatever it holds, since the walk does not
            // enter it.
            ++m_hiddenSkipped;
            continue;
        }
        // Links to folders are not followed: a loop must not make the walk endless.
        if (info.isDir()) {
            if (!info.isSymLink())
                Walk(base, info.filePath(), entries);
            continue;
        }
        // Under the base "scan", the file "scan/floor-1/part0.kdc" gives "floor-1/part0.kdc". The
        // globs are matched against this, and naming by path turns it into "floor-1_part0.kdc".
        const QString relative = QDir(QFileInfo(base).absoluteFilePath()).relativeFilePath(info.absoluteFilePath());
        if (!Selected(relative))
            continue;
        Entry entry;
        entry.path = info.filePath();
        // A name that is not UTF-8 is registered with U+FFFD for its bytes.
        entry.name = NameCodec::Registrable(m_selection.nameFromPath
                                                ? QString(relative).replace(QLatin1Char('/'), QLatin1Char('_'))
                                                : info.fileName());
        entry.error = Problem(entry.path, &entry.size);
        // An unreadable file stays in the list with its error, so the caller learns of it; other
        // unusable entries are set aside in m_skipped.
        if (entry.error.isEmpty() || entry.error.startsWith(QLatin1String("cannot be read")))
            entries.push_back(entry);
        else
            m_skipped.push_back(entry);
    }
}

// Keeps the order of the arguments and starts its counts afresh at each call. Paths named directly
// bypass the hidden, include and exclude rules, and stay in the result even when they have an
// error.
std::vector<InputFiles::Entry> InputFiles::Expand(const QStringList& paths)
{
    std::vector<Entry> entries;
    m_skipped.clear();
    m_duplicates.clear();
    m_hiddenSkipped = m_excluded = 0;
    for (const QString& path : paths) {
        if (m_selection.recursive && QFileInfo(path).isDir()) {
            QString directory = path;
            // "scan//" is walked as "scan"; the size check keeps the root "/" from becoming empty.
            while (directory.size() > 1 && directory.endsWith(QLatin1Char('/')))
                directory.chop(1);
            std::vector<Entry> found;
            Walk(directory, directory, found);
            // A stable order whatever the file system returns.
            std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
            entries.insert(entries.end(), found.begin(), found.end());
            continue;
        }
        Entry entry;
        entry.path = path;
        entry.name = NameCodec::Registrable(QFileInfo(path).fileName());
        entry.error = Problem(path, &entry.size);
        entries.push_back(entry);
    }

    // One file, however often and however it was named: the first naming
    // stays, the others go.
    std::map<QString, std::pair<size_t, int>> seen;  // canonical path: first entry, times named
    std::vector<Entry> unique;
    for (const Entry& entry : entries) {
        // The canonical path resolves links and "..", and is empty for a file that does not exist.
        // Such entries are not merged, so each keeps its own error.
        const QString canonical = QFileInfo(entry.path).canonicalFilePath();
        if (!canonical.isEmpty()) {
            auto found = seen.find(canonical);
            if (found != seen.end()) {
                ++found->second.second;
                continue;
            }
            // The size of the list is the index this entry is about to get, so this must come
            // before the push_back.
            seen.emplace(canonical, std::make_pair(unique.size(), 1));
        }
        unique.push_back(entry);
    }
    for (const auto& [canonical, first] : seen) {
        if (first.second > 1)
            m_duplicates << QStringLiteral("%1: named %2 times, taken once")
                                .arg(Console::Escaped(unique[first.first].path))
                                .arg(first.second);
    }
    return unique;
}

namespace {

// Byte for byte: files of one name and one content register as one component.
bool SameContent(const InputFiles::Entry& a, const InputFiles::Entry& b)
{
    // An unknown size counts as different, and so does a file that will not open. Comparing sizes
    // first spares reading most unlike files.
    if (a.size != b.size || a.size < 0)
        return false;
    QFile first(a.path);
    QFile second(b.path);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 kChunk = 1 << 16;
    for (;;) {
        const QByteArray left = first.read(kChunk);
        const QByteArray right = second.read(kChunk);
        if (left != right)
            return false;
        // Both reads came back empty, which means the end or a failed read; only without an error
        // are the files the same.
        if (left.isEmpty())
            return !first.error() && !second.error();
    }
}

} // namespace

// Warns of names shared by files with different contents, in the order the names first appear.
// Entries with an error are left out, since they will not be uploaded.
QStringList InputFiles::NameCollisions(const std::vector<Entry>& entries) const
{
    // Per name, one entry for each content.
    std::map<QString, int> counts;
    // The pointers refer to the caller's entries, which do not change during this call.
    std::map<QString, std::vector<const Entry*>> contents;
    QStringList order;
    for (const Entry& entry : entries) {
        if (!entry.error.isEmpty())
            continue;
        if (counts[entry.name]++ == 0)
            order << entry.name;
        std::vector<const Entry*>& distinct = contents[entry.name];
        // Comparing with one representative of each content is enough. Three files of which two
        // are alike leave a count of 3 and 2 distinct contents.
        if (std::none_of(distinct.begin(), distinct.end(), [&](const Entry* seen) { return SameContent(*seen, entry); }))
            distinct.push_back(&entry);
    }
    QStringList warnings;
    for (const QString& name : order) {
        const int count = counts[name];
        const int different = static_cast<int>(contents[name].size());
        if (different < 2)
            continue;
        const QString shown = Console::Escaped(name);
        QString text = count == 2 ? QStringLiteral("2 files are named %1").arg(shown)
                                  : QStringLiteral("%1 files are named %2").arg(count).arg(shown);
        if (different < count)
            text += QStringLiteral(", %1 of them different").arg(different);
        // The first content keeps the name, so four different ones are foretold as "(1) … (3)".
        text += different == 2 ? QStringLiteral(": the platform will rename the second %1").arg(Renamed(shown, 1))
                               : QStringLiteral(": the platform will rename them %1 … %2")
                                     .arg(Renamed(shown, 1), Renamed(shown, different - 1));
        // The option acts only on files found by walking a folder, so the hint is given only for
        // recursive runs that do not use it yet.
        if (m_selection.recursive && !m_selection.nameFromPath)
            text += QStringLiteral(" (--name-from-path names them by their folders)");
        warnings << text;
    }
    return warnings;
}

// Meaningful after Expand, whose counts it reads. One hidden entry and one special file give
// "nothing to upload (1 hidden entry skipped; --hidden takes them; 1 special file skipped)".
QString InputFiles::NothingReason() const
{
    QStringList reasons;
    if (m_hiddenSkipped > 0)
        reasons << QStringLiteral("%1 hidden %2 skipped; --hidden takes them")
                       .arg(m_hiddenSkipped)
                       .arg(m_hiddenSkipped == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    if (m_excluded > 0)
        reasons << QStringLiteral("%1 %2 left out by --include/--exclude")
                       .arg(m_excluded)
                       .arg(m_excluded == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    if (!m_skipped.empty())
        reasons << QStringLiteral("%1 skipped").arg(m_skipped.size() == 1 ? QStringLiteral("1 special file")
                                                                         : QStringLiteral("%1 special files").arg(m_skipped.size()));
    return reasons.isEmpty() ? QStringLiteral("nothing to upload")
                             : QStringLiteral("nothing to upload (%1)").arg(reasons.join(QStringLiteral("; ")));
}

} // namespace kaduhoz::cli
