#include "DigestCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kaduhoz::cli {

namespace {

const char kHeader[] = "kaduhoz-upload digests 1";
// Entries beyond this many, the least recently used go first.
constexpr size_t kMaxEntries = 200000;

bool IsMd5(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

DigestCache::DigestCache(QString filePath) : m_filePath(std::move(filePath)) {}

QString DigestCache::DefaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
           + QStringLiteral("/kaduhoz-upload/digests");
}

bool DigestCache::KeyOf(const QString& path, Key* key)
{
#ifdef _WIN32
    // No inode and change time to key on: every file is read.
    Q_UNUSED(path);
    Q_UNUSED(key);
    return false;
#else
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
#ifdef __APPLE__
    const timespec modified = info.st_mtimespec;
    const timespec changed = info.st_ctimespec;
#else
    const timespec modified = info.st_mtim;
    const timespec changed = info.st_ctim;
#endif
    key->device = static_cast<std::uint64_t>(info.st_dev);
    key->inode = static_cast<std::uint64_t>(info.st_ino);
    key->size = static_cast<std::int64_t>(info.st_size);
    key->modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    key->changedNs = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
    return true;
#endif
}

std::int64_t DigestCache::NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool DigestCache::Racy(const Key& key, std::int64_t takenAtNs)
{
    // The kernel stamps a change with a clock that advances in ticks (or, on
    // some file systems, whole seconds). A file changed in the same tick as
    // its key was taken, and again just after, would keep that key with
    // other bytes; times well before the key was taken rule that out, since
    // any later change stamps a later time. A time ahead of the clock is
    // no proof of anything either.
    const bool wholeSeconds = key.modifiedNs % 1000000000 == 0 && key.changedNs % 1000000000 == 0;
    const std::int64_t margin = wholeSeconds ? std::int64_t(2000000000) : std::int64_t(100000000);
    return (std::max)(key.changedNs, key.modifiedNs) > takenAtNs - margin;
}

std::map<DigestCache::Key, DigestCache::Entry> DigestCache::Read(const QString& filePath)
{
    std::map<Key, Entry> entries;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    if (file.readLine().trimmed() != kHeader)
        return entries;  // another format: started afresh
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
        if (fields.size() != 7)
            continue;
        bool ok[6] = {};
        Key key;
        key.device = fields[0].toULongLong(&ok[0]);
        key.inode = fields[1].toULongLong(&ok[1]);
        key.size = fields[2].toLongLong(&ok[2]);
        key.modifiedNs = fields[3].toLongLong(&ok[3]);
        key.changedNs = fields[4].toLongLong(&ok[4]);
        Entry entry;
        entry.md5 = QString::fromLatin1(fields[5]);
        entry.usedS = fields[6].toLongLong(&ok[5]);
        if (ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && IsMd5(entry.md5))
            entries[key] = entry;
    }
    return entries;
}

void DigestCache::Load()
{
    m_entries = Read(m_filePath);
}

QString DigestCache::Probe(int file, const QString& path)
{
    Probed probed;
    probed.atNs = NowNs();
    if (!KeyOf(path, &probed.key)) {
        m_probed.erase(file);
        return QString();
    }
    probed.path = path;
    m_probed[file] = probed;
    const auto found = m_entries.find(probed.key);
    if (found == m_entries.end())
        return QString();
    found->second.usedS = probed.atNs / 1000000000;
    m_changed.insert(probed.key);
    return found->second.md5;
}

void DigestCache::Learn(int file, const QString& md5)
{
    const auto probed = m_probed.find(file);
    if (probed == m_probed.end())
        return;
    const Probed was = probed->second;
    m_probed.erase(probed);
    const QString digest = md5.toLower();
    // The key is taken again now that the worker is done: a file that changed
    // meanwhile may hold other bytes than those it reported on.
    Key now;
    if (!IsMd5(digest) || !KeyOf(was.path, &now) || !(now == was.key) || Racy(was.key, was.atNs))
        return;
    Entry& entry = m_entries[was.key];
    entry.md5 = digest;
    entry.usedS = was.atNs / 1000000000;
    m_changed.insert(was.key);
    m_forgotten.erase(was.key);
}

void DigestCache::Forget(int file)
{
    const auto probed = m_probed.find(file);
    if (probed == m_probed.end())
        return;
    m_entries.erase(probed->second.key);
    m_changed.erase(probed->second.key);
    m_forgotten.insert(probed->second.key);
    m_probed.erase(probed);
}

bool DigestCache::Save(QString* error)
{
    if (m_changed.empty() && m_forgotten.empty())
        return true;
    // Another run may have written since this one read: its entries stay,
    // this run's win where both have one.
    std::map<Key, Entry> merged = Read(m_filePath);
    for (const Key& key : m_forgotten)
        merged.erase(key);
    for (const Key& key : m_changed) {
        const auto found = m_entries.find(key);
        if (found != m_entries.end())
            merged[key] = found->second;
    }
    if (merged.size() > kMaxEntries) {
        std::vector<std::int64_t> used;
        used.reserve(merged.size());
        for (const auto& entry : merged)
            used.push_back(entry.second.usedS);
        std::nth_element(used.begin(), used.end() - kMaxEntries, used.end());
        const std::int64_t oldestKept = *(used.end() - kMaxEntries);
        for (auto it = merged.begin(); it != merged.end() && merged.size() > kMaxEntries;)
            it = it->second.usedS < oldestKept ? merged.erase(it) : std::next(it);
    }

    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = file.errorString();
        return false;
    }
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const auto& entry : merged) {
        const Key& key = entry.first;
        text += QByteArray::number(static_cast<qulonglong>(key.device)) + ' '
                + QByteArray::number(static_cast<qulonglong>(key.inode)) + ' ' + QByteArray::number(static_cast<qlonglong>(key.size)) + ' '
                + QByteArray::number(static_cast<qlonglong>(key.modifiedNs)) + ' ' + QByteArray::number(static_cast<qlonglong>(key.changedNs)) + ' '
                + entry.second.md5.toLatin1() + ' ' + QByteArray::number(static_cast<qlonglong>(entry.second.usedS)) + '\n';
    }
    file.write(text);
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    m_entries = merged;
    m_changed.clear();
    m_forgotten.clear();
    return true;
}

} // namespace kaduhoz::cli
