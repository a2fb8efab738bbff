/*
 * Remembers the MD5 digests of files from run to run, so that a file whose device, inode, size and
 * times have not moved need not be hashed again. Load reads the text file into a map; Lookup takes
 * a file's key, returns the digest stored under it and leaves a probe that a later Learn or Forget
 * of the same path uses up. Changes gather in two sets of keys until Save merges them, under a
 * file lock, into what the file holds by then. The maps themselves have no lock, so calls on one
 * object must not overlap.
 */
#include "DigestCache.h"

#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif
#endif

namespace kaduhoz {

namespace {

// The command-line host's format: either may read the other's file.
const char kHeader[] = "kaduhoz-upload digests 1";
// Entries beyond this many, the least recently used go first.
constexpr size_t kMaxEntries = 200000;
constexpr std::int64_t kNsPerS = 1000000000;

// Accepts lower-case hex only. Learn lowers its digest before asking, and Read drops a line whose
// digest fails here, so each digest that gets into the map through them has one spelling and holds
// no space that would upset the split into fields.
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

void Warn(const QString& text)
{
    if (IHozLogger* logger = IHozLogger::Get())
        logger->LogWarn(HozLogObject{QStringLiteral("digest cache: "), text});
}

#ifndef _WIN32
QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Holds an advisory lock on a file beside the cache for its life: the cache
// itself is replaced by a rename, so its own inode cannot carry the lock.
class SaveLock
{
public:
    // Waits until the lock is free, so a Save may block while another one writes. The lock file
    // stays on disk afterwards: were it removed, a waiter and a newcomer could each lock a
    // different inode and both go ahead.
    explicit SaveLock(const QString& path)
    {
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy
        // would hold the lock beyond this object's life.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = SystemError(errno);
            return;
        }
        // A signal can end the wait early with EINTR, which is no failure, so the call is made
        // again.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // The text is made before close, which may overwrite errno. Setting the descriptor
                // to -1 then makes Held false and keeps the destructor from closing it twice.
                m_error = SystemError(errno);
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~SaveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);  // releases the lock
    }
    bool Held() const { return m_fd >= 0; }
    QString Error() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};
#else
QString SystemError(DWORD error)
{
    // The system allocates the text, hence the LocalFree. If it has no message the pointer stays
    // null, the bare number is returned instead, and LocalFree accepts the null. Trimming takes
    // off the line break that system messages end with.
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QString::number(error);
    LocalFree(text);
    return message;
}

class SaveLock
{
public:
    explicit SaveLock(const QString& path)
    {
        // The sharing flags let a second process open the file while the first holds it, so that
        // it queues in LockFileEx and does not fail at the open.
        m_handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            m_error = SystemError(GetLastError());
            return;
        }
        OVERLAPPED whole {};
        // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for its turn. The zeroed OVERLAPPED
        // sets the start at offset 0, and the two MAXDWORD halves stretch the range over whatever
        // length the file has.
        if (!LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            m_error = SystemError(GetLastError());
            CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        }
    }
    ~SaveLock()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);  // releases the lock
    }
    bool Held() const { return m_handle != INVALID_HANDLE_VALUE; }
    QString Error() const { return m_error; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    QString m_error;
};

// 100 ns ticks since 1601 as nanoseconds since the Unix epoch.
std::int64_t FileTimeNs(const LARGE_INTEGER& time)
{
    return (static_cast<std::int64_t>(time.QuadPart) - 116444736000000000LL) * 100;
}
#endif

} // namespace

DigestCache::DigestCache(QString filePath) : m_filePath(std::move(filePath)) {}

void DigestCache::SetSafetyWindow(std::chrono::seconds window)
{
    // A negative window counts as zero; otherwise Lookup would set its limit after the moment of
    // the probe.
    m_safetyWindow = (std::max)(window, std::chrono::seconds(0));
}

// Gives the name that TrustsChangeTimes is asked about. An empty string means that the system
// would not tell, which Trusted treats like any other name not on the list: the file is not
// cached.
QString DigestCache::FileSystemName(const QString& path)
{
#ifdef _WIN32
    // No access rights are asked for, as only the volume is queried, and
    // FILE_FLAG_BACKUP_SEMANTICS lets the path be a folder too.
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    wchar_t name[MAX_PATH + 1] = {};
    const BOOL ok = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1);
    CloseHandle(handle);
    return ok ? QString::fromWCharArray(name) : QString();
#elif defined(__APPLE__)
    struct statfs info {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    return QString::fromLatin1(info.f_fstypename);
#else
    struct statfs info {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    // The type of f_type differs between platforms and may be signed; a value such as 0x9123683E
    // would be negative in 32 bits and miss its case without the cast.
    switch (static_cast<unsigned long>(info.f_type)) {
    // ext2, ext3 and ext4 share this number, so all three are reported as ext4.
    case 0xEF53: return QStringLiteral("ext4");
    case 0x58465342: return QStringLiteral("xfs");
    case 0x9123683E: return QStringLiteral("btrfs");
    case 0x01021994: return QStringLiteral("tmpfs");
    case 0x858458F6: return QStringLiteral("ramfs");
    case 0x2FC12FC1: return QStringLiteral("zfs");
    case 0xF2F52010: return QStringLiteral("f2fs");
    case 0x794C7630: return QStringLiteral("overlay");
    case 0x52654973: return QStringLiteral("reiserfs");
    case 0x3153464A: return QStringLiteral("jfs");
    case 0x4D44: return QStringLiteral("vfat");
    case 0x2011BAB0: return QStringLiteral("exfat");
    case 0x5346544E: return QStringLiteral("ntfs");
    case 0x7366746E: return QStringLiteral("ntfs3");
    case 0x65735546: return QStringLiteral("fuse");
    case 0x6969: return QStringLiteral("nfs");
    case 0xFF534D42: return QStringLiteral("cifs");
    case 0xFE534D42: return QStringLiteral("smb2");
    case 0x517B: return QStringLiteral("smb");
    case 0x9660: return QStringLiteral("iso9660");
    case 0x9FA0: return QStringLiteral("proc");
    // An unlisted type is shown by its number, 0xabcd for example, which names it in the warning
    // and matches nothing in the trusted list.
    default: return QStringLiteral("0x") + QString::number(static_cast<qulonglong>(info.f_type), 16);
    }
#endif
}

bool DigestCache::TrustsChangeTimes(const QString& fileSystemName)
{
    // Local file systems that stamp each change in inode and time. FAT and
    // exFAT keep no change time at all, and a `touch` restores the rest;
    // FUSE and network file systems report whatever their server says.
    static const QStringList trusted = {
        QStringLiteral("ext2"), QStringLiteral("ext3"), QStringLiteral("ext4"), QStringLiteral("xfs"),
        QStringLiteral("btrfs"), QStringLiteral("tmpfs"), QStringLiteral("ramfs"), QStringLiteral("zfs"),
        QStringLiteral("f2fs"), QStringLiteral("overlay"), QStringLiteral("reiserfs"), QStringLiteral("jfs"),
        QStringLiteral("apfs"), QStringLiteral("hfs"), QStringLiteral("ntfs"), QStringLiteral("refs"),
    };
    // Windows reports "NTFS" in capitals, while the list is in lower case.
    return trusted.contains(fileSystemName.toLower());
}

// Fills the identity that a digest is stored under: which file it is, its size, and both times in
// nanoseconds. Returns false, with the key untouched, for a path that cannot be examined and for
// anything but a regular file. Links are followed, so a link and its target share one key.
bool DigestCache::KeyOf(const QString& path, Key* key)
{
#ifdef _WIN32
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info {};
    FILE_BASIC_INFO basic {};
    const bool ok = GetFileInformationByHandle(handle, &info)
                    && GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                    && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(handle);
    if (!ok)
        return false;
    key->device = info.dwVolumeSerialNumber;
    // The 64-bit values arrive in two halves: a size with high 1 and low 5 is 4294967296 + 5 =
    // 4294967301 bytes. The cast comes before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    key->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    key->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    key->modifiedNs = FileTimeNs(basic.LastWriteTime);
    key->changedNs = FileTimeNs(basic.ChangeTime);
    return true;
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
    // Seconds are widened before the multiplication, so that it is done in 64 bits: 5 s and 250 ns
    // give 5000000250.
    key->modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * kNsPerS + modified.tv_nsec;
    key->changedNs = static_cast<std::int64_t>(changed.tv_sec) * kNsPerS + changed.tv_nsec;
    return true;
#endif
}

std::int64_t DigestCache::NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tells whether a key was taken too soon after the file's last change to vouch for its bytes.
// Learn then stores nothing, and the file is hashed again next time.
bool DigestCache::Racy(const Key& key, std::int64_t takenAtNs)
{
    // A change in the same clock tick as the key was taken, and another just
    // after, would keep the key with other bytes: only times well before the
    // key was taken prove anything, and a time ahead of the clock nothing.
    const bool wholeSeconds = key.modifiedNs % kNsPerS == 0 && key.changedNs % kNsPerS == 0;
    // Two times without any fraction suggest a file system that stamps whole seconds, so the
    // margin is 2 s instead of 100 ms. Both times at 10 s and a key taken at 11.5 s: 10 > 9.5,
    // racy; taken at 12.5 s: 10 > 10.5 fails, accepted. With a change at 10.25 s, a key taken at
    // 10.3 s is racy (10.25 > 10.2) and one taken at 10.5 s is not.
    const std::int64_t margin = wholeSeconds ? 2 * kNsPerS : kNsPerS / 10;
    return (std::max)(key.changedNs, key.modifiedNs) > takenAtNs - margin;
}

// Gives an empty map for a file that is missing, unreadable or under another header, so callers
// cannot tell these from an empty cache. A damaged line costs only its own entry, and of two lines
// with the same key the later one counts.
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
        // Six flags for seven fields: the digest in fields[5] is checked by IsMd5, so ok[5]
        // belongs to fields[6]. The order of the fields must match what Write puts out.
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

// Decides whether the cache file and its folder can be relied on: someone else able to write there
// could plant digests. Fills why only when it returns false. Load asks before reading, and Save
// asks again, as things may have changed in between.
bool DigestCache::SafelyOurs(const QString& path, QString* why)
{
#ifdef _WIN32
    // The folder under the user's profile carries the user's ACL.
    Q_UNUSED(path);
    Q_UNUSED(why);
    return true;
#else
    const QString folder = QFileInfo(path).absolutePath();
    for (const QString& entry : {folder, path}) {
        struct stat info {};
        // lstat looks at the link itself, which the check for a symbolic link below depends on. A
        // path that does not exist yet is fine, since Save makes both.
        if (::lstat(QFile::encodeName(entry).constData(), &info) != 0) {
            if (errno == ENOENT)
                continue;
            *why = QStringLiteral("%1 cannot be examined (%2)").arg(entry, SystemError(errno));
            return false;
        }
        if (S_ISLNK(info.st_mode) && entry == path) {
            *why = QStringLiteral("%1 is a symbolic link").arg(entry);
            return false;
        }
        if (info.st_uid != ::geteuid()) {
            *why = QStringLiteral("%1 belongs to another user (uid %2)").arg(entry).arg(info.st_uid);
            return false;
        }
        // A mode of 0664 has the group's write bit and is refused, with "0664" in the message;
        // 0644 passes.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *why = QStringLiteral("%1 can be written by others (mode %2)")
                       .arg(entry)
                       .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
            return false;
        }
    }
    return true;
#endif
}

void DigestCache::Load()
{
    QString why;
    if (!SafelyOurs(m_filePath, &why)) {
        // From here Lookup finds nothing and leaves no probes, and Save returns true without
        // writing, so the caller goes on as with an empty cache.
        m_usable = false;
        m_warning = QStringLiteral("ignored, every file is hashed: ") + why;
        Warn(m_warning);
        m_entries.clear();
        return;
    }
    m_entries = Read(m_filePath);
}

// Logs once per file system name, not once per file; insert's second is true only for a name not
// met before.
bool DigestCache::Trusted(const QString& path)
{
    const QString system = FileSystemName(path);
    if (TrustsChangeTimes(system))
        return true;
    const QString shown = system.isEmpty() ? QStringLiteral("an unknown file system") : system;
    if (m_skippedSystems.insert(shown).second)
        Warn(QStringLiteral("not used for files on %1, whose change times prove nothing (first: %2)").arg(shown, path));
    return false;
}

// Returns the stored digest, or an empty string when the file must be hashed. When a digest is
// found, young says that the file changed within the safety window before the probe, leaving the
// caller to decide whether that is good enough.
QString DigestCache::Lookup(const QString& path, bool* young)
{
    if (young)
        *young = false;
    // A probe left by an earlier call must not survive the early returns below, or Learn would
    // pair a new digest with an old key.
    m_probed.erase(path);
    if (!m_usable || !Trusted(path))
        return QString();
    Probed probed;
    // The clock is read before the key: a change that falls between the two then carries a later
    // time than atNs and counts as recent.
    probed.atNs = NowNs();
    if (!KeyOf(path, &probed.key))
        return QString();
    m_probed[path] = probed;
    const auto found = m_entries.find(probed.key);
    if (found == m_entries.end())
        return QString();
    found->second.usedS = probed.atNs / kNsPerS;
    // Even a mere hit marks the key as changed, so that Save writes the new time of use, which
    // decides what is dropped when the cache is full.
    m_changed.insert(probed.key);
    if (young) {
        const std::int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(SafetyWindow()).count();
        *young = (std::max)(probed.key.modifiedNs, probed.key.changedNs) > probed.atNs - window;
    }
    return found->second.md5;
}

// Stores the digest computed since the Lookup of the same path, under the key taken before the
// hashing. Without a probe it does nothing, and the probe is spent even if the digest is refused,
// so each Learn needs its own Lookup.
void DigestCache::Learn(const QString& path, const QString& md5)
{
    const auto probed = m_probed.find(path);
    if (probed == m_probed.end())
        return;
    const Probed was = probed->second;
    m_probed.erase(probed);
    const QString digest = md5.toLower();
    // The key is taken again: a file changed meanwhile may hold other bytes
    // than those the digest is of.
    Key now;
    if (!IsMd5(digest) || !KeyOf(path, &now) || !(now == was.key) || Racy(was.key, was.atNs))
        return;
    Entry& entry = m_entries[was.key];
    entry.md5 = digest;
    entry.usedS = was.atNs / kNsPerS;
    m_changed.insert(was.key);
    m_forgotten.erase(was.key);
}

// Drops the entry under the key that Lookup probed, not under the file's present one. The key is
// also noted in m_forgotten, because Save starts from the file on disk, where the entry would
// otherwise live on. Learn takes it out of that set again.
void DigestCache::Forget(const QString& path)
{
    const auto probed = m_probed.find(path);
    if (probed == m_probed.end())
        return;
    m_entries.erase(probed->second.key);
    m_changed.erase(probed->second.key);
    m_forgotten.insert(probed->second.key);
    m_probed.erase(probed);
}

// Writes this cache's changes into the shared file. On failure it fills error, which must not be
// null, and keeps both sets of keys, so a later Save tries the same changes again.
bool DigestCache::Save(QString* error)
{
    if (!m_usable || (m_changed.empty() && m_forgotten.empty()))
        return true;
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QFileInfo::exists(folder)) {
        // Only the parents are made with default rights; the folder itself gets 0700 below, so
        // that it passes SafelyOurs. EEXIST is no failure, as another process may have made it in
        // the meantime.
        QDir().mkpath(QFileInfo(folder).absolutePath());
#ifndef _WIN32
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            *error = QStringLiteral("%1 cannot be made (%2)").arg(folder, SystemError(errno));
            return false;
        }
#else
        QDir().mkpath(folder);
#endif
    }
    QString why;
    if (!SafelyOurs(m_filePath, &why)) {
        *error = why;
        return false;
    }
    // Must come after the folder exists, since the lock file lies in it, and is held until Save
    // returns, so that reading, merging and replacing form one step for other savers.
    const SaveLock lock(m_filePath + QStringLiteral(".lock"));
    if (!lock.Held()) {
        *error = QStringLiteral("%1.lock cannot be locked (%2)").arg(m_filePath, lock.Error());
        return false;
    }
    // Read again under the lock: what others wrote since Load stays, this
    // cache's own entries win where both have one.
    std::map<Key, Entry> merged = Read(m_filePath);
    for (const Key& key : m_forgotten)
        merged.erase(key);
    // Only keys touched here are laid over the file's entries; the rest of m_entries is not, so
    // that what another process dropped does not come back. The find skips a key that Load has
    // since removed from the map, where operator[] would make an empty entry.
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
        // Partial sorting is enough to find the cut-off, the lowest time of use among the
        // kMaxEntries latest. With 200002 entries it lands at index 2, and the two before it are
        // no later. Only entries strictly older than the cut-off are erased, so those tied with it
        // stay.
        std::nth_element(used.begin(), used.end() - kMaxEntries, used.end());
        const std::int64_t oldestKept = *(used.end() - kMaxEntries);
        for (auto it = merged.begin(); it != merged.end() && merged.size() > kMaxEntries;)
            it = it->second.usedS < oldestKept ? merged.erase(it) : std::next(it);
    }
    if (!Write(merged, error))
        return false;
    // Taking over the merged map brings in what other processes learned and lets go of what was
    // dropped for space.
    m_entries = merged;
    m_changed.clear();
    m_forgotten.clear();
    return true;
}

// Replaces the cache file with the given entries, one line each: device, inode, size, modified,
// changed, digest, last use. It takes no lock itself and relies on the one Save holds.
bool DigestCache::Write(const std::map<Key, Entry>& entries, QString* error) const
{
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const auto& entry : entries) {
        const Key& key = entry.first;
        text += QByteArray::number(static_cast<qulonglong>(key.device)) + ' '
                + QByteArray::number(static_cast<qulonglong>(key.inode)) + ' '
                + QByteArray::number(static_cast<qlonglong>(key.size)) + ' '
                + QByteArray::number(static_cast<qlonglong>(key.modifiedNs)) + ' '
                + QByteArray::number(static_cast<qlonglong>(key.changedNs)) + ' ' + entry.second.md5.toLatin1() + ' '
                + QByteArray::number(static_cast<qlonglong>(entry.second.usedS)) + '\n';
    }
#ifndef _WIN32
    // A whole new file, then one rename: a reader sees the old file or the
    // new one, and a write that fails leaves the old one.
    QByteArray temp = QFile::encodeName(m_filePath) + ".XXXXXX";
    // The temporary file sits beside the cache because rename cannot cross file systems. mkstemp
    // fills in the X's with a name not yet in use.
    const int fd = ::mkstemp(temp.data());  // mode 0600
    if (fd < 0) {
        *error = QStringLiteral("a new cache file cannot be made (%1)").arg(SystemError(errno));
        return false;
    }
    // Holds the first error of the steps below, as later calls may overwrite errno. Each step runs
    // only while it is 0, except close, which must happen either way.
    int failure = 0;
    for (qint64 done = 0; done < text.size() && failure == 0;) {
        // write may take only part of the text, so done moves on by what was accepted and the next
        // round sends the rest; EINTR just repeats the round.
        const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno != EINTR)
            failure = errno;
        else if (n > 0)
            done += n;
    }
    // The bytes must reach the disk before the rename does, or a power cut could leave the new
    // name on an incomplete file.
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temp.constData(), QFile::encodeName(m_filePath).constData()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temp.constData());
        *error = QStringLiteral("%1 cannot be written (%2)").arg(m_filePath, SystemError(failure));
        return false;
    }
    return true;
#else
    // The name is fixed, so two writers would share it; the lock in Save keeps them apart.
    const QString temp = m_filePath + QStringLiteral(".new");
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        *error = QStringLiteral("%1 cannot be written (%2)").arg(m_filePath, file.errorString());
        file.close();
        QFile::remove(temp);
        return false;
    }
    // Closed before the move, because Windows does not move a file that is held open without
    // delete sharing.
    file.close();
    if (!MoveFileExW(reinterpret_cast<const wchar_t*>(temp.utf16()), reinterpret_cast<const wchar_t*>(m_filePath.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = QStringLiteral("%1 cannot be written (%2)").arg(m_filePath, SystemError(GetLastError()));
        QFile::remove(temp);
        return false;
    }
    return true;
#endif
}

} // namespace kaduhoz
