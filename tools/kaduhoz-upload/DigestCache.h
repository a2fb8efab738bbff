#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <tuple>

namespace kaduhoz::cli {

// The MD5s of files that earlier runs read, so that a rerun does not read a
// file again that has not changed since. An entry is keyed by what tells a
// file's bytes apart without reading them: device, inode, size, modification
// and change time in nanoseconds. One text file in the user's cache
// directory, read when a run starts and written when it ends, by the
// coordinating process only: its workers learn a digest over their pipe.
class DigestCache
{
public:
    explicit DigestCache(QString filePath);

    // <the user's cache directory>/kaduhoz-upload/digests
    static QString DefaultFilePath();

    // A missing or unreadable file is an empty cache.
    void Load();
    // The known digest of a file about to be handed out, or empty. Its key,
    // taken now, is remembered under `file` for Learn and Forget.
    QString Probe(int file, const QString& path);
    // The digest the file's worker found (read, or confirmed by the store or
    // by the send). Kept only when the file still has the key Probe saw and
    // that key is old enough to be trusted (see Racy).
    void Learn(int file, const QString& md5);
    // The digest handed out proved wrong (the bytes sent had another): dropped.
    void Forget(int file);
    // Merged with what other runs wrote meanwhile, then replaced at once;
    // false with `error` when it cannot be written. Nothing to do: true.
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
        std::int64_t usedS = 0;  // when a run last used or learnt it, seconds since the epoch
    };
    struct Probed
    {
        QString path;
        Key key;
        std::int64_t atNs = 0;  // the clock when the key was taken
    };

    static bool KeyOf(const QString& path, Key* key);
    static std::int64_t NowNs();
    static bool Racy(const Key& key, std::int64_t takenAtNs);
    static std::map<Key, Entry> Read(const QString& filePath);

    QString m_filePath;
    std::map<Key, Entry> m_entries;
    std::map<int, Probed> m_probed;  // by file index, for the run
    std::set<Key> m_changed;         // learnt or used in this run
    std::set<Key> m_forgotten;
};

} // namespace kaduhoz::cli
