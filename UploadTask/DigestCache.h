#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

namespace kaduhoz {

// The MD5s of files read before, so that a file that has not changed is not
// read again for the store lookup. An entry is keyed by what tells a file's
// bytes apart without reading them: device, inode, size, modification and
// change time in nanoseconds. One text file the host names.
//
// What it guards against:
// - files on file systems whose times prove nothing (FAT, exFAT, FUSE,
//   network and any other not known to keep them) are never looked up, and
//   the skip is logged once per file system;
// - a key whose newest time lies within SafetyWindow of the lookup is
//   "young": a write through a mapping can leave it unchanged for a while,
//   so the caller hashes the file again before it registers the store's
//   answer for it (UploadBatch does);
// - the cache's folder is made 0700 and its file 0600; a cache that another
//   user owns, or that others may write, is ignored with a warning;
// - Save merges with what others wrote meanwhile and replaces the file under
//   an advisory lock; a write that fails leaves the old file and says so.
//
// One thread at a time; several processes may share the file.
class KADUHOZ_UPLOAD_EXPORT DigestCache
{
public:
    explicit DigestCache(QString filePath);

    // How young a key is "young" (see above); 10 minutes unless set. A host
    // whose files are never written through a mapping may make it shorter.
    std::chrono::seconds SafetyWindow() const { return m_safetyWindow; }
    void SetSafetyWindow(std::chrono::seconds window);
    // The file system the path lies on, by name ("ext4", "tmpfs", "vfat",
    // "NTFS", "exFAT"); empty when it cannot be told.
    static QString FileSystemName(const QString& path);
    // Whether the file system keeps change times a key may rest on.
    static bool TrustsChangeTimes(const QString& fileSystemName);

    // A missing file is an empty cache; a file or folder not safely ours is
    // one too, and nothing is written back to it.
    void Load();
    bool Usable() const { return m_usable; }
    QString LastWarning() const { return m_warning; }

    // The known digest of the file, or empty; `young`, when given, says
    // whether its key is within the safety window. The key taken now is kept
    // for Learn and Forget of the same path.
    QString Lookup(const QString& path, bool* young = nullptr);
    // The digest found for a file looked up before; kept only when the file
    // still has that key and the key is old enough to prove anything.
    void Learn(const QString& path, const QString& md5);
    // The digest proved wrong: dropped here and, at Save, from the file.
    void Forget(const QString& path);
    // True with nothing to do; false with `error` when the file cannot be
    // written (the one on disk stays as it was).
    bool Save(QString* error);

private:
    struct Key
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator<(const Key& other) const
        {
            return std::tie(device, inode, size, modifiedNs, changedNs)
                 < std::tie(other.device, other.inode, other.size, other.modifiedNs, other.changedNs);
        }
        bool operator==(const Key& other) const { return !(*this < other) && !(other < *this); }
    };
    struct Entry
    {
        QString md5;
        std::int64_t usedS = 0;  // last used or learnt, seconds since the epoch
    };
    struct Probed
    {
        Key key;
        std::int64_t atNs = 0;  // the clock when the key was taken
    };

    static bool KeyOf(const QString& path, Key* key);
    static std::int64_t NowNs();
    static bool Racy(const Key& key, std::int64_t takenAtNs);
    static std::map<Key, Entry> Read(const QString& filePath);
    // False, with the reason, when the file or its folder is not safely ours.
    static bool SafelyOurs(const QString& path, QString* why);
    bool Trusted(const QString& path);
    bool Write(const std::map<Key, Entry>& entries, QString* error) const;

    QString m_filePath;
    std::chrono::seconds m_safetyWindow{600};
    bool m_usable = true;
    QString m_warning;
    std::map<Key, Entry> m_entries;
    std::map<QString, Probed> m_probed;   // by path, since the lookup
    std::set<Key> m_changed;              // learnt or used since Load
    std::set<Key> m_forgotten;
    std::set<QString> m_skippedSystems;   // logged already
};

} // namespace kaduhoz
