#include "InputFiles.h"

#include <UploadTask/UploadTask.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kaduhoz::cli {

namespace {

bool IsHidden(const QString& relative)
{
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1Char('.')))
            return true;
    }
    return false;
}

} // namespace

InputFiles::InputFiles(bool recursive, bool hidden) : m_recursive(recursive), m_hidden(hidden) {}

QString InputFiles::Problem(const QString& path, qint64* size)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("no such file");
    if (info.isDir())
        return QStringLiteral("is a directory, not a file");
#ifndef _WIN32
    // The kind of a special file, without opening it: opening a FIFO waits
    // for a writer.
    struct stat status {};
    if (!UploadTask::IsRegularFile(path.toStdWString()) && ::stat(QFile::encodeName(path).constData(), &status) == 0) {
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
    if (!UploadTask::IsRegularFile(path.toStdWString()))
        return QStringLiteral("is not a regular file");
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read (%1)").arg(file.errorString());
    if (size)
        *size = info.size();
    return {};
}

void InputFiles::Walk(const QString& directory, std::vector<Entry>& entries)
{
    QDir::Filters filters = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System;
    if (m_hidden)
        filters |= QDir::Hidden;
    // Links to folders are not followed: a loop must not make the walk endless.
    QDirIterator it(directory, filters, QDirIterator::Subdirectories);
    const QDir base(directory);
    QStringList found;
    while (it.hasNext()) {
        const QString path = it.next();
        if (!m_hidden && IsHidden(base.relativeFilePath(path)))
            continue;
        if (it.fileInfo().isDir())
            continue;
        found << path;
    }
    // A stable order whatever the file system returns.
    std::sort(found.begin(), found.end());
    for (const QString& path : found) {
        Entry entry;
        entry.path = path;
        entry.error = Problem(path, &entry.size);
        if (entry.error.isEmpty() || entry.error.startsWith(QLatin1String("cannot be read")))
            entries.push_back(entry);
        else
            m_skipped.push_back(entry);
    }
}

std::vector<InputFiles::Entry> InputFiles::Expand(const QStringList& paths)
{
    std::vector<Entry> entries;
    m_skipped.clear();
    for (const QString& path : paths) {
        if (m_recursive && QFileInfo(path).isDir()) {
            QString directory = path;
            while (directory.size() > 1 && directory.endsWith(QLatin1Char('/')))
                directory.chop(1);
            Walk(directory, entries);
            continue;
        }
        Entry entry;
        entry.path = path;
        entry.error = Problem(path, &entry.size);
        entries.push_back(entry);
    }
    return entries;
}

} // namespace kaduhoz::cli
