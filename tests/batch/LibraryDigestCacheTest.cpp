// The library's digest cache: a fixture per way a cache could make a batch
// register old bytes, and the ways its file is kept safe and whole.

#include <client/DevServerFixture.h>
#include <support/LogCapture.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <UploadTask/DigestCache.h>
#include <UploadTask/UploadBatch.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KADUHOZ_CACHE_WRITER
#define KADUHOZ_CACHE_WRITER ""
#endif

namespace kaduhoz::test {
namespace {

// What two looks at one path are compared by: inode, size, and the modification and change times
// to the nanosecond. The change time is the telling one, since touch can put a modification time
// back but moves the change time to now.
struct Stamp
{
    struct stat info {};
    bool Same(const Stamp& other) const
    {
        return info.st_ino == other.info.st_ino && info.st_size == other.info.st_size
               && info.st_mtim.tv_sec == other.info.st_mtim.tv_sec && info.st_mtim.tv_nsec == other.info.st_mtim.tv_nsec
               && info.st_ctim.tv_sec == other.info.st_ctim.tv_sec && info.st_ctim.tv_nsec == other.info.st_ctim.tv_nsec;
    }
};

// Call it for a file that exists: the result of stat is not passed on.
Stamp StampOf(const QString& path)
{
    Stamp stamp;
    ::stat(QFile::encodeName(path).constData(), &stamp.info);
    return stamp;
}

// Sets the access and modification times with the system's touch, which takes forms such as "1
// hour ago" and "@seconds.nanoseconds". A touch that cannot be started or that crashes gives a
// negative result, so it counts as a failure too. The change time becomes now, which is why Settle
// follows where the cache is meant to learn the file.
bool Touch(const QString& date, const QString& path)
{
    return QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-d"), date, path}) == 0;
}

// The change time is now whatever `touch` did: a key proves nothing until
// its times lie a little in the past (DigestCache's racy rule).
void Settle()
{
    QThread::msleep(300);
}

// A file that cannot be opened reads as empty, just as an empty one does. A test that compares two
// reads should first make sure the first of them holds something.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the file, or cuts an existing one to nothing first. Overwrite below is the one to use
// where the old content must be replaced without a truncation.
bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Overwrites the file's bytes in place: same inode, same size.
bool Overwrite(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // ReadWrite, because WriteOnly alone would truncate the file in Qt. The bytes must be as many
    // as the file holds: fewer would leave the old tail behind them.
    return file.open(QIODevice::ReadWrite) && file.write(bytes) == bytes.size();
}

// A FAT image mounted through a loop device for the fixture's life, where
// the machine allows it.
class FatMount
{
public:
    // Each step that fails leaves its reason in m_why and returns with m_mounted still false, so
    // the object can be made on any machine and the test asks Mounted() before it goes on.
    FatMount()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat")).isEmpty()) {
            m_why = "mkfs.vfat is not installed (dosfstools)";
            return;
        }
        const QString image = m_dir.filePath(QStringLiteral("fat.img"));
        m_mountPoint = m_dir.filePath(QStringLiteral("mnt"));
        QDir().mkpath(m_mountPoint);
        QFile file(image);
        // Sets the image's length without writing its blocks; mkfs.vfat takes the size of the
        // volume from it, here 16 MiB or 16777216 bytes.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 * 1024 * 1024)) {
            m_why = "the image cannot be made";
            return;
        }
        file.close();
        QProcess mkfs;
        mkfs.start(QStringLiteral("mkfs.vfat"), {image});
        // waitForFinished is also false when the program did not start or ran past the minute, so
        // it is asked before the exit code, which means something only after a finished run.
        if (!mkfs.waitForFinished(60000) || mkfs.exitCode() != 0) {
            m_why = "mkfs.vfat failed";
            return;
        }
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, m_mountPoint});
        if (!mount.waitForFinished(60000) || mount.exitCode() != 0) {
            m_why = "this machine cannot mount a FAT image: " + mount.readAllStandardError().trimmed().toStdString();
            return;
        }
        // Set last, so the destructor unmounts only what was really mounted.
        m_mounted = true;
    }
    // The body runs before the members are destroyed. The volume is therefore gone from the mount
    // point by the time m_dir removes its folder; the other way round the removal would meet a
    // busy mount.
    ~FatMount()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
    }
    bool Mounted() const { return m_mounted; }
    std::string Why() const { return m_why; }
    QString Path(const QString& name) const { return m_mountPoint + QLatin1Char('/') + name; }

private:
    QTemporaryDir m_dir;
    QString m_mountPoint;
    bool m_mounted = false;
    std::string m_why;
};

// A new emulator, folder and cache path for each test. Remember plants an entry in the cache file
// and Register runs a real batch over the same file, so the two meet only through cacheFile, as
// separate runs would. The md5 that Register returns shows whether the batch hashed the file's
// bytes or believed an entry.
class LibraryDigestCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(emulator.Start(&error)) << error.toStdString();
        emulator.ConfigureHost();
        cacheFile = files.Path(QStringLiteral("cache/kaduhoz/digests"));
    }

    // One batch of one file with the cache; the md5 the platform registered.
    QString Register(const QString& path, std::chrono::seconds window = std::chrono::minutes(10))
    {
        UploadBatch batch(L"proj", L"cat");
        batch.SetDigestCacheFile(cacheFile);
        batch.SetDigestSafetyWindow(window);
        batch.AddFiles({path});
        QEventLoop loop;
        // Connected before Start, and quit only works on a loop that is running, so the test
        // relies on Finished coming once exec has begun. A batch that hangs is left after a
        // minute, and the outcome check then shows it.
        QObject::connect(&batch, &UploadBatch::Finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
        batch.Start();
        loop.exec();
        const UploadBatch::File file = batch.FileAt(0);
        EXPECT_EQ(file.outcome, UploadBatch::Outcome::Registered) << file.reason.toStdString();
        // Found by component id, not by md5 or position: a test may register several times into
        // "proj", and earlier components stay there. With no match the empty string is returned,
        // which fails the caller's comparison.
        for (const auto& component : emulator.Server().Components(QStringLiteral("proj"))) {
            if (component.componentId == file.componentId)
                return component.md5;
        }
        return QString();
    }

    // Learns `md5` for the file in a cache of its own, as a run would have.
    void Remember(const QString& path, const QString& md5)
    {
        // The md5 is taken as given and need not be the file's own, which lets a test plant a
        // wrong entry. Lookup comes before Learn, in the same order as in the writer process,
        // though its result is not used here. A failed ASSERT leaves this helper only; the calling
        // test goes on.
        DigestCache cache(cacheFile);
        cache.Load();
        cache.Lookup(path);
        cache.Learn(path, md5);
        QString error;
        ASSERT_TRUE(cache.Save(&error)) << error.toStdString();
    }

    DevServerFixture emulator;
    TempFiles files;
    // Set in SetUp. A test may point it elsewhere, but before its first Remember or Register, as
    // both read it at each call.
    QString cacheFile;
};

// Checks the decision by name and the lookup of the name apart. The names are tried in more than
// one spelling, such as "exfat" and "exFAT", and a bare number such as "0x1234", which names no
// known file system, must not be trusted.
TEST_F(LibraryDigestCacheTest, FileSystemsWithoutTrustworthyChangeTimesAreNotCached)
{
    const struct
    {
        const char* name;
        bool trusted;
    } systems[] = {
        {"ext4", true}, {"tmpfs", true}, {"xfs", true}, {"btrfs", true}, {"NTFS", true}, {"overlay", true},
        {"vfat", false}, {"exfat", false}, {"exFAT", false}, {"FAT32", false}, {"fuse", false},
        {"fuseblk", false}, {"nfs", false}, {"cifs", false}, {"smb2", false}, {"", false}, {"0x1234", false},
    };
    for (const auto& system : systems)
        EXPECT_EQ(DigestCache::TrustsChangeTimes(QLatin1String(system.name)), system.trusted) << system.name;
    // Two mounts a Linux machine normally has, so the lookup is tried on real paths without
    // mounting anything.
    EXPECT_EQ(DigestCache::FileSystemName(QStringLiteral("/dev/shm")), QStringLiteral("tmpfs"));
    EXPECT_EQ(DigestCache::FileSystemName(QStringLiteral("/proc/self")), QStringLiteral("proc"));
}

TEST_F(LibraryDigestCacheTest, FatVolumeIsNeverLookedUpAndTheSkipIsLoggedOnce)
{
    const FatMount fat;
    if (!fat.Mounted())
        GTEST_SKIP() << fat.Why();
    ASSERT_EQ(DigestCache::FileSystemName(fat.Path(QString())), QStringLiteral("vfat"));
    // Only a goes through the batches. Looking b up later through the same cache object as a makes
    // it a second file on the volume, so a warning for each file would raise the count.
    const QString a = fat.Path(QStringLiteral("a.kdc")), b = fat.Path(QStringLiteral("b.kdc"));
    const QByteArray old = RandomBytes(4096, 70);
    ASSERT_TRUE(WriteAll(a, old) && WriteAll(b, old));
    ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), a) && Touch(QStringLiteral("1 hour ago"), b));
    Settle();
    LogCapture log;
    Remember(a, Md5Hex(old));
    EXPECT_EQ(Register(a), Md5Hex(old));

    // The edit USB drives see: same size, in place, times put back.
    const QByteArray edited = RandomBytes(4096, 71);
    ASSERT_TRUE(Overwrite(a, edited));
    ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), a));
    // Inode, size and modification time look as they did before the edit. A digest kept from the
    // first batch would come back here as that of the old bytes.
    EXPECT_EQ(Register(a), Md5Hex(edited));
    DigestCache cache(cacheFile);
    cache.Load();
    EXPECT_TRUE(cache.Lookup(a).isEmpty());
    EXPECT_TRUE(cache.Lookup(b).isEmpty());
    int skips = 0;
    for (const QString& text : log.Texts(IHozLogger::Level::Warn))
        skips += text.contains(QStringLiteral("not used for files on vfat")) ? 1 : 0;
    EXPECT_EQ(skips, 3) << "once per cache: two batches and this one\n" << log.All().toStdString();
}

// Each row registers a file, changes its bytes so that the stamps may tell little or nothing, and
// registers it again. The second batch must come up with the new digest, whether or not the kernel
// gave the change away.
TEST_F(LibraryDigestCacheTest, ChangesTheStampsMayHideAreRegisteredWithTheNewBytes)
{
    struct Case
    {
        const char* name;
        QString folder;
        bool mapped;  // written through a shared mapping, else in place and `touch -d` after
    };
    // A folder in shared memory puts the second row on tmpfs; it is removed with its files when
    // the test ends.
    QTemporaryDir shm(QStringLiteral("/dev/shm/kaduhoz-cache-XXXXXX"));
    ASSERT_TRUE(shm.isValid());
    const Case cases[] = {
        {"in place, same size, touch -d after", files.Root(), false},
        {"mapped writer on tmpfs", shm.path(), true},
        {"mapped writer on the test's disk", files.Root(), true},
    };
    // The path takes the seed before the contents raise it, so no two rows share a name or bytes:
    // the first row is f80 with seeds 81 and 82, the second f82 with 83 and 84.
    unsigned seed = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.folder + QStringLiteral("/f%1.kdc").arg(seed);
        const QByteArray before = RandomBytes(8192, ++seed), after = RandomBytes(8192, ++seed);
        // Zeros give the file its full length before it is mapped. A store into a mapped page that
        // lies wholly beyond the end of the file would raise SIGBUS.
        ASSERT_TRUE(WriteAll(path, QByteArray(before.size(), '\0')));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        ASSERT_GE(fd, 0);
        char* map = static_cast<char*>(::mmap(nullptr, static_cast<size_t>(before.size()), PROT_READ | PROT_WRITE,
                                              MAP_SHARED, fd, 0));
        ASSERT_NE(map, MAP_FAILED);
        // The first store into each page faults and marks it dirty, so the stamps move here. The
        // mapping is shared, so the batch's ordinary reads see these bytes without an msync.
        std::memcpy(map, before.constData(), static_cast<size_t>(before.size()));
        // Stamps a little older than the lookup, so the cache learns them.
        QThread::msleep(300);
        EXPECT_EQ(Register(path), Md5Hex(before));

        // Taken after the first batch, so it holds the stamps the file had when its digest could
        // be learnt.
        const Stamp learnt = StampOf(path);
        if (c.mapped) {
            // Into pages already dirty: no fault, so no new stamp.
            std::memcpy(map, after.constData(), static_cast<size_t>(after.size()));
        } else {
            ASSERT_TRUE(Overwrite(path, after));
            // The nanoseconds are padded to nine digits, because touch reads them as a decimal
            // fraction. 5000000 ns must be written .005000000; unpadded, .5000000 would mean half
            // a second.
            const QString old = QStringLiteral("@%1.%2")
                                    .arg(learnt.info.st_mtim.tv_sec)
                                    .arg(learnt.info.st_mtim.tv_nsec, 9, 10, QLatin1Char('0'));
            ASSERT_TRUE(Touch(old, path));
        }
        // Only a note: whether a write to a dirty page moves the stamps is up to the kernel. If it
        // does, the row is an easier case, but the new digest is still required.
        if (c.mapped && !StampOf(path).Same(learnt))
            std::printf("note: %s: the kernel stamped the mapped write\n", c.name);
        EXPECT_EQ(Register(path), Md5Hex(after));
        // The registered digest alone could be right while the stored object is not, so the
        // object's bytes are compared as well.
        EXPECT_EQ(emulator.Server().ObjectBytes(emulator.Server().ObjectKeyForMd5(Md5Hex(after))), after);
        ::munmap(map, static_cast<size_t>(before.size()));
        ::close(fd);
    }
}

TEST_F(LibraryDigestCacheTest, CacheOthersCanWriteIsIgnoredWithAWarning)
{
    // A forged entry: file F under the digest of G, which the store holds.
    const QByteArray f = RandomBytes(5000, 90), g = RandomBytes(5000, 91);
    const QString pathF = QString::fromStdWString(files.Write(QStringLiteral("F.kdc"), f));
    // With G in the store, a batch that believes the entry finds an object under that digest and
    // can register F as G without sending anything. That makes use of the entry visible as the
    // wrong md5.
    ASSERT_FALSE(emulator.StoreObject(g, QStringLiteral("G.kdc")).isEmpty());
    ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), pathF));
    Settle();
    struct Case
    {
        const char* name;
        QFile::Permissions folder;
        QFile::Permissions file;
        bool honoured;
        bool othersFile = false;  // the file belongs to another user
    };
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    // A folder also needs the execute bit, or its owner could not reach the files in it.
    const QFile::Permissions folderOwner = owner | QFile::ExeOwner;
    const Case cases[] = {
        // Only the control row shows the entry is used at all.
        {"ours alone", folderOwner, owner, true},
        {"file writable by all", folderOwner, owner | QFile::ReadOther | QFile::WriteOther, false},
        {"file writable by the group", folderOwner, owner | QFile::ReadGroup | QFile::WriteGroup, false},
        {"folder writable by all", folderOwner | QFile::WriteOther | QFile::ExeOther | QFile::ReadOther, owner, false},
        {"file of another user", folderOwner, owner, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a file that Remember makes anew, not one left with the last row's
        // mode or owner. The permissions are loosened only after the save, since the cache sets
        // its own.
        QFile::remove(cacheFile);
        Remember(pathF, Md5Hex(g));
        ASSERT_TRUE(QFile::setPermissions(cacheFile, c.file));
        ASSERT_TRUE(QFile::setPermissions(QFileInfo(cacheFile).absolutePath(), c.folder));
        // A group of -1 leaves the group as it is, and our user id plus one is simply someone
        // else. Giving a file away normally takes root, so elsewhere the row is skipped.
        if (c.othersFile && ::chown(QFile::encodeName(cacheFile).constData(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
            std::printf("note: %s: skipped, this user cannot give a file away\n", c.name);
            continue;
        }
        LogCapture log;
        // Read after mode and owner are set, to be compared with the file once the batch is over.
        const QByteArray before = ReadAll(cacheFile);
        // No safety window: only the permissions decide.
        EXPECT_EQ(Register(pathF, std::chrono::seconds(0)), c.honoured ? Md5Hex(g) : Md5Hex(f));
        EXPECT_EQ(log.All().contains(QStringLiteral("digest cache: ignored")), !c.honoured) << log.All().toStdString();
        if (!c.honoured) {
            EXPECT_EQ(ReadAll(cacheFile), before) << "nothing is written back to it";
        }
        // Puts the folder back to ours alone, so that the next row's Remember does not start with
        // a folder the cache would refuse.
        QFile::setPermissions(QFileInfo(cacheFile).absolutePath(), folderOwner);
    }
}

TEST_F(LibraryDigestCacheTest, FolderAndFileAreOursAloneWhateverTheUmask)
{
    // Under 002 the usual modes would come out as 0775 for a folder and 0664 for a file, both
    // writable by the group. The 0700 and 0600 expected below can thus only come from the cache's
    // own care. The umask belongs to the whole process, so it is put back right after the save.
    const mode_t previous = ::umask(002);
    const QString path = QString::fromStdWString(files.Write(QStringLiteral("u.kdc"), RandomBytes(100, 95)));
    ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), path));
    Settle();
    Remember(path, Md5Hex(RandomBytes(100, 95)));
    ::umask(previous);
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(cacheFile).absolutePath()).constData(), &folder), 0);
    ASSERT_EQ(::stat(QFile::encodeName(cacheFile).constData(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// Each process loads the cache, learns a file of its own and saves. If a save wrote back just what
// its process had loaded, entries saved in between would be lost, and the lookups at the end would
// miss them.
TEST_F(LibraryDigestCacheTest, EightProcessesSavingAtOnceKeepEveryDigest)
{
    const QString writer = QStringLiteral(KADUHOZ_CACHE_WRITER);
    ASSERT_TRUE(QFileInfo(writer).isExecutable()) << writer.toStdString();
    constexpr int kWriters = 8;
    std::vector<QString> paths, digests;
    for (int i = 0; i < kWriters; ++i) {
        const QByteArray bytes = RandomBytes(1000, 100 + static_cast<unsigned>(i));
        paths.push_back(QString::fromStdWString(files.Write(QStringLiteral("w%1.kdc").arg(i), bytes)));
        digests.push_back(Md5Hex(bytes));
        ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), paths.back()));
    }
    Settle();
    std::vector<std::unique_ptr<QProcess>> processes;
    // All are started before any is waited for, so that their loads and saves can overlap. The
    // error channel is forwarded to show a writer's reason in the test's output.
    for (int i = 0; i < kWriters; ++i) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processes.back()->start(writer, {cacheFile, paths[static_cast<size_t>(i)], digests[static_cast<size_t>(i)]});
    }
    for (const auto& process : processes) {
        ASSERT_TRUE(process->waitForFinished(60000));
        EXPECT_EQ(process->exitCode(), 0);
    }
    DigestCache cache(cacheFile);
    cache.Load();
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(cache.Lookup(paths[static_cast<size_t>(i)]), digests[static_cast<size_t>(i)]) << "writer " << i;
    EXPECT_EQ(QDir(QFileInfo(cacheFile).absolutePath()).entryList(QDir::Files).size(), 2) << "the cache and its lock";
}

TEST_F(LibraryDigestCacheTest, FailedWriteKeepsTheOldFileAndSaysSo)
{
    // The cache's folder on a small disk of its own, filled up once the
    // cache is written.
    const QString disk = files.Path(QStringLiteral("small-disk"));
    QDir().mkpath(disk);
    QProcess mount;
    // 64 KiB is little enough to fill at once. The mode keeps the disk's root to ourselves, where
    // tmpfs would otherwise let everyone write.
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=64k,mode=0700"), QStringLiteral("tmpfs"), disk});
    if (!mount.waitForFinished(60000) || mount.exitCode() != 0)
        GTEST_SKIP() << "this machine cannot mount a small disk: " << mount.readAllStandardError().trimmed().toStdString();
    // A shared_ptr made with a deleter calls it even for a null pointer, so this unmounts at every
    // way out of the test, a failed ASSERT included. It goes before the fixture's members, so the
    // disk is gone when files is cleaned up.
    const std::shared_ptr<void> unmount(nullptr, [disk](void*) { QProcess::execute(QStringLiteral("umount"), {disk}); });
    cacheFile = disk + QStringLiteral("/kaduhoz/digests");

    const QByteArray a = RandomBytes(100, 110), b = RandomBytes(100, 111);
    const QString pathA = QString::fromStdWString(files.Write(QStringLiteral("a.kdc"), a));
    const QString pathB = QString::fromStdWString(files.Write(QStringLiteral("b.kdc"), b));
    ASSERT_TRUE(Touch(QStringLiteral("1 hour ago"), pathA) && Touch(QStringLiteral("1 hour ago"), pathB));
    Settle();
    Remember(pathA, Md5Hex(a));
    const QByteArray before = ReadAll(cacheFile);
    ASSERT_FALSE(before.isEmpty());
    {
        // The block closes the filler but leaves it on the disk, which stays full for the rest of
        // the test.
        QFile filler(disk + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // The flush matters: QFile buffers, so a write can report success before the disk has
        // refused it. At most 16 blocks of 4096 bytes fit into 64 KiB, so the loop ends soon.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    // Reading needs no free space, so the load still works on the full disk and it is the save
    // that fails.
    DigestCache cache(cacheFile);
    cache.Load();
    cache.Lookup(pathB);
    cache.Learn(pathB, Md5Hex(b));
    QString error;
    EXPECT_FALSE(cache.Save(&error));
    EXPECT_TRUE(error.contains(cacheFile) && error.contains(QStringLiteral("cannot be written"))) << error.toStdString();
    EXPECT_EQ(ReadAll(cacheFile), before);
    EXPECT_EQ(QDir(QFileInfo(cacheFile).absolutePath()).entryList(QDir::Files).size(), 2) << "no half-written file left";

    // The batch says so in its log, and registers the file all the same.
    LogCapture log;
    EXPECT_EQ(Register(pathB), Md5Hex(b));
    EXPECT_TRUE(log.All().contains(QStringLiteral("the digest cache was not written, the old one is kept")))
        << log.All().toStdString();
    EXPECT_EQ(ReadAll(cacheFile), before);
}

} // namespace
} // namespace kaduhoz::test
