// The digest cache of kaduhoz-upload: a file that has not changed since an
// earlier run is not read for its digest; one that has is read again.
// Whether a file was read shows in the digest reported for it: the test
// swaps two files' digests in the cache, which only a run that trusts the
// cache repeats.

#include "CliProcess.h"

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <memory>
#include <vector>

namespace kaduhoz::test {
namespace {

// `index` counts the files in the order they were given to the command. A missing task or key
// gives an empty string, which then fails the comparison with a real digest.
QString Md5Of(const ProcessResult& run, int index)
{
    return run.Json().value(QStringLiteral("tasks")).toArray().at(index).toObject().value(QStringLiteral("md5")).toString();
}

// A file that cannot be opened reads as empty, so callers that need the cache to exist check its
// content first.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives each test a cache and an emulator directory inside its own temporary files, so entries
// left by one test cannot steer another. Tests edit the cache file directly between runs.
class DigestCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Replaces the cache home that CleanEnvironment shares among all runs of the test process.
        m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_files.Path(QStringLiteral("cache")));
        m_cacheFile = m_files.Path(QStringLiteral("cache/kaduhoz-upload/digests"));
    }

    QString Write(const QString& name, const QByteArray& bytes)
    {
        return QString::fromStdWString(m_files.Write(name, bytes));
    }

    // On one emulator data directory, so that what one run stored the next finds.
    ProcessResult Run(QStringList arguments)
    {
        // Each prepend goes to the front, so the result reads --json, --data-dir, the directory,
        // then the caller's arguments.
        arguments.prepend(m_files.Path(QStringLiteral("emulator")));
        arguments.prepend(QStringLiteral("--data-dir"));
        arguments.prepend(QStringLiteral("--json"));
        return RunUpload(arguments, m_environment);
    }

    TempFiles m_files;
    QProcessEnvironment m_environment = CleanEnvironment();
    QString m_cacheFile;
};

// The first run stores both files and fills the cache; then the two digests are swapped in it. A
// run that reports the swapped digest trusted the cache, one that reports the true digest read the
// file.
TEST_F(DigestCacheTest, UnchangedFileIsTakenFromTheCacheChangedOneAndNoCacheAreRead)
{
    const QByteArray a = RandomBytes(70000, 51);
    const QByteArray b = RandomBytes(5000, 52);
    const QString md5A = Md5Hex(a);
    const QString md5B = Md5Hex(b);
    const QString pathA = Write(QStringLiteral("a.kdc"), a);
    const QString pathB = Write(QStringLiteral("b.kdc"), b);
    // Past the moment after which the file's times prove nothing.
    QThread::msleep(250);

    const ProcessResult first = Run({pathA, pathB});
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    QByteArray cache = ReadAll(m_cacheFile);
    ASSERT_TRUE(cache.contains(md5A.toLatin1()) && cache.contains(md5B.toLatin1())) << cache.toStdString();
    // The placeholder keeps the swap from folding: replacing A by B and then B by A would leave A
    // in both entries. It relies on the cache holding no other @.
    cache.replace(md5A.toLatin1(), "@").replace(md5B.toLatin1(), md5A.toLatin1()).replace("@", md5B.toLatin1());
    {
        QFile file(m_cacheFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(cache);
    }

    // The files' change times are this test's: only without a safety window
    // does the cache vouch for bytes the store holds.
    const QStringList noWindow{QStringLiteral("--cache-window"), QStringLiteral("0")};
    struct Case { const char* what; QStringList options; bool touchA; QString expectedA; QString expectedB; };
    // The rows run in order on one cache, so each starts from what the row before left. The
    // --no-cache row comes first and must leave the swapped entries in place for the second. In
    // the third, A is read again and gives md5A while B still answers with its swapped entry, also
    // md5A.
    const Case cases[] = {
        {"--no-cache reads both", {QStringLiteral("--no-cache")}, false, md5A, md5B},
        {"both from the cache", noWindow, false, md5B, md5A},
        {"the touched file is read, the other is not", noWindow, true, md5A, md5A},
        // B's entry is still the swapped one.
        {"within the safety window a stored answer is confirmed by reading", {}, false, md5A, md5B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.touchA) {
            // Only the modification time moves, an hour back; the bytes stay the same, so the true
            // digest is still md5A and the changed time alone must cause the reading.
            QFile file(pathA);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        // Compared only in the --no-cache row; the other rows may rewrite the cache.
        const QByteArray before = ReadAll(m_cacheFile);

        const ProcessResult run = Run(QStringList(c.options) << pathA << pathB);

        ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
        EXPECT_EQ(Md5Of(run, 0), c.expectedA);
        EXPECT_EQ(Md5Of(run, 1), c.expectedB);
        if (c.options.contains(QStringLiteral("--no-cache"))) {
            EXPECT_EQ(ReadAll(m_cacheFile), before) << "--no-cache wrote the cache";
        }
    }
}

// A modification time an hour ahead cannot show whether the file was changed after it was read, so
// its digest must be reported but not kept.
TEST_F(DigestCacheTest, FileWhoseTimesProveNothingIsNotRemembered)
{
    const QString path = Write(QStringLiteral("future.kdc"), RandomBytes(3000, 53));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(3600), QFileDevice::FileModificationTime));
    // Closed before the run, so that nothing of this handle can touch the file while the command
    // looks at it.
    file.close();

    const ProcessResult run = Run({path});

    ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_FALSE(ReadAll(m_cacheFile).contains(Md5Of(run, 0).toLatin1()));
}

// A worker takes the digest it is handed and leaves the cache alone: it
// reports the digest of the stored bytes for a file that holds others.
TEST_F(DigestCacheTest, WorkerTakesTheDigestFromItsPipeAndWritesNoCache)
{
    // The server runs in the test process because the worker is started directly, without a
    // coordinator that would give it a platform and a store.
    devserver::DevServerOptions options;
    options.token = QStringLiteral("worker-token");
    devserver::DevServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const QByteArray stored = RandomBytes(4000, 54);
    const ProcessResult upload = RunUpload({QStringLiteral("--json"), QStringLiteral("--platform"), server.PlatformUrl(),
                                            QStringLiteral("--store"), server.StoreUrl(), QStringLiteral("--token"),
                                            options.token, QStringLiteral("--no-cache"),
                                            Write(QStringLiteral("stored.kdc"), stored)});
    ASSERT_EQ(upload.exitCode, 0) << upload.All().toStdString();
    // The same length as the stored file but other bytes, so the size cannot give the difference
    // away.
    const QString path = Write(QStringLiteral("other.kdc"), RandomBytes(4000, 55));

    QProcess worker;
    worker.setProcessEnvironment(m_environment);
    worker.start(QStringLiteral(KADUHOZ_UPLOAD_EXE), {QStringLiteral("--worker")});
    ASSERT_TRUE(worker.waitForStarted());
    // The worker reads one JSON object per line: first the settings, then the files. Compact
    // output holds no line breaks, so the added newline marks the end of each message.
    const QJsonObject settings{{QStringLiteral("settings"),
                                QJsonObject{{QStringLiteral("platform"), server.PlatformUrl()},
                                            {QStringLiteral("store"), server.StoreUrl()},
                                            {QStringLiteral("token"), options.token},
                                            {QStringLiteral("project"), QStringLiteral("demo-project")},
                                            {QStringLiteral("category"), QStringLiteral("general")},
                                            {QStringLiteral("timeout"), 20}}}};
    // The digest handed over is that of the stored file, not of the one at `path`; a worker that
    // read the file itself would report another.
    const QJsonObject file{{QStringLiteral("i"), 0}, {QStringLiteral("file"), path}, {QStringLiteral("md5"), Md5Hex(stored)}};
    worker.write(QJsonDocument(settings).toJson(QJsonDocument::Compact) + '\n');
    worker.write(QJsonDocument(file).toJson(QJsonDocument::Compact) + '\n');

    // The end of its input tells a worker that its coordinator is gone, so
    // the input stays open until the file's report has come.
    QJsonObject uploaded;
    QElapsedTimer waited;
    waited.start();
    // Ends with the report, with the worker's exit or after 60 s, so a worker that fails early
    // does not hold up the test.
    while (uploaded.isEmpty() && worker.state() == QProcess::Running && waited.elapsed() < 60000) {
        // Lines already buffered are taken first: waitForReadyRead waits for new data and would
        // sit out its second although a report is there.
        if (!worker.canReadLine() && !worker.waitForReadyRead(1000))
            continue;
        while (worker.canReadLine()) {
            const QJsonObject event = QJsonDocument::fromJson(worker.readLine()).object();
            // The worker may send other events before this one; they are read and passed over.
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("uploaded"))
                uploaded = event;
        }
    }
    worker.closeWriteChannel();
    ASSERT_TRUE(worker.waitForFinished(60000));
    EXPECT_EQ(uploaded.value(QStringLiteral("md5")).toString(), Md5Hex(stored));
    // The store knew the handed digest, so the worker had nothing to post; this is the second sign
    // that it went by that digest.
    EXPECT_TRUE(uploaded.value(QStringLiteral("alreadyStored")).toBool());
    // The upload above ran with --no-cache and in another environment, so only the worker could
    // have created this directory.
    EXPECT_FALSE(QFile::exists(m_files.Path(QStringLiteral("cache"))));
}

// A forged entry (F under G's digest, which the store holds) in a cache that
// others may write would register F as G's object.
TEST_F(DigestCacheTest, CacheOthersCanWriteIsNotHonouredAndSaysSo)
{
    const QByteArray f = RandomBytes(6000, 56), g = RandomBytes(6000, 57);
    const QString pathF = Write(QStringLiteral("F.kdc"), f);
    const QString pathG = Write(QStringLiteral("G.kdc"), g);
    QThread::msleep(250);
    const QStringList noWindow{QStringLiteral("--cache-window"), QStringLiteral("0")};
    // G is uploaded as well so that the store holds its digest; otherwise the forged entry would
    // lead to nothing stored, and the control row could not succeed.
    const ProcessResult first = Run(QStringList(noWindow) << pathF << pathG);
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    QByteArray forged = ReadAll(m_cacheFile);
    ASSERT_TRUE(forged.contains(Md5Hex(f).toLatin1())) << forged.toStdString();
    // F's entry now carries G's digest, so a run on F that reports G's digest has believed the
    // forgery.
    forged.replace(Md5Hex(f).toLatin1(), Md5Hex(g).toLatin1());

    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    const QFile::Permissions folderOwner = owner | QFile::ExeOwner;
    // These bits are added to the owner's own; for the folder the execute bits join them, since a
    // directory cannot be entered without them.
    const QFile::Permissions all = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    struct Case { const char* what; QFile::Permissions folder; QFile::Permissions file; bool honoured; };
    const Case cases[] = {
        // Only the control row shows the forged entry is read at all.
        {"ours alone", folderOwner, owner, true},
        {"file writable by all", folderOwner, owner | all, false},
        {"folder writable by all", folderOwner | all | QFile::ExeGroup | QFile::ExeOther, owner, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written anew for each row, because an honoured cache may have been rewritten by the
            // run before.
            QFile file(m_cacheFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(forged);
        }
        ASSERT_TRUE(QFile::setPermissions(m_cacheFile, c.file));
        ASSERT_TRUE(QFile::setPermissions(QFileInfo(m_cacheFile).absolutePath(), c.folder));

        const ProcessResult run = Run(QStringList(noWindow) << pathF);

        ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
        EXPECT_EQ(Md5Of(run, 0), c.honoured ? Md5Hex(g) : Md5Hex(f));
        // The warning must name the cache file when it is ignored and must be absent when it is
        // honoured, so both directions are checked in one comparison.
        EXPECT_EQ(run.Err().contains(QStringLiteral("the digest cache %1 is ignored").arg(m_cacheFile)), !c.honoured)
            << run.Err().toStdString();
        if (!c.honoured) {
            EXPECT_EQ(ReadAll(m_cacheFile), forged) << "nothing is written back to it";
        }
        // Back to the owner alone, so that the next row differs from the control only in the
        // permissions it sets itself.
        QFile::setPermissions(QFileInfo(m_cacheFile).absolutePath(), folderOwner);
    }
}

// Runs that each wrote back only what they had read at their start would drop one another's
// entries. The cache must end up with all eight digests, whichever run writes last.
TEST_F(DigestCacheTest, EightRunsAtOnceKeepEveryDigest)
{
    constexpr int kRuns = 8;
    std::vector<QString> paths, digests;
    for (int i = 0; i < kRuns; ++i) {
        // A different seed per file, 60 to 67, gives each run a digest of its own to look for.
        const QByteArray bytes = RandomBytes(2000, 60 + static_cast<unsigned>(i));
        paths.push_back(Write(QStringLiteral("r%1.kdc").arg(i), bytes));
        digests.push_back(Md5Hex(bytes));
    }
    QThread::msleep(250);
    // Each with an emulator of its own: only the cache is shared.
    std::vector<std::unique_ptr<QProcess>> runs;
    // All are started before any is waited for, so that their updates of the cache can overlap.
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<QProcess>());
        runs.back()->setProcessEnvironment(m_environment);
        runs.back()->start(QStringLiteral(KADUHOZ_UPLOAD_EXE), {QStringLiteral("--quiet"), paths[static_cast<size_t>(i)]});
    }
    for (const auto& run : runs) {
        ASSERT_TRUE(run->waitForFinished(60000));
        EXPECT_EQ(run->exitCode(), 0) << run->readAllStandardError().toStdString();
    }
    const QByteArray cache = ReadAll(m_cacheFile);
    for (int i = 0; i < kRuns; ++i)
        EXPECT_TRUE(cache.contains(digests[static_cast<size_t>(i)].toLatin1())) << "run " << i << "\n" << cache.toStdString();
}

TEST_F(DigestCacheTest, CacheThatCannotBeWrittenIsNamedOnStderrAndKept)
{
    // The cache directory on a small disk of its own, filled up once the
    // cache is written.
    const QString disk = m_files.Path(QStringLiteral("cache"));
    QDir().mkpath(disk);
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=64k,mode=0700"), QStringLiteral("tmpfs"), disk});
    // Mounting usually needs root; without that right the test is skipped and not failed.
    if (!mount.waitForFinished(60000) || mount.exitCode() != 0)
        GTEST_SKIP() << "this machine cannot mount a small disk: " << mount.readAllStandardError().trimmed().toStdString();
    // The deleter runs at the end of the scope even though the pointer is null, also after a
    // failed assertion. It comes before the fixture's temporary files are removed, so the
    // directory is no longer a mount point by then.
    const std::shared_ptr<void> unmount(nullptr, [disk](void*) { QProcess::execute(QStringLiteral("umount"), {disk}); });

    const QString pathA = Write(QStringLiteral("a.kdc"), RandomBytes(3000, 70));
    const QString pathB = Write(QStringLiteral("b.kdc"), RandomBytes(3000, 71));
    QThread::msleep(250);
    // Run while there is still room, so that a good cache exists that the failing run could
    // damage.
    const ProcessResult first = Run({pathA});
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    const QByteArray before = ReadAll(m_cacheFile);
    ASSERT_FALSE(before.isEmpty());
    {
        QFile filler(disk + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // Writing alone may only fill QFile's buffer; the flush is what meets the full disk. At
        // 4096 bytes a block, 64k is used up after at most 16 blocks.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    // B is new to the cache, so this run has an entry to add and must try to write.
    const ProcessResult run = Run({pathB});

    EXPECT_EQ(run.exitCode, 0) << "the run's outcome stays the same\n" << run.All().toStdString();
    EXPECT_TRUE(run.Err().contains(QStringLiteral("the digest cache %1 cannot be written").arg(m_cacheFile)))
        << run.Err().toStdString();
    // The old content must survive in full, which rules out truncating the file before the new
    // content is known to fit.
    EXPECT_EQ(ReadAll(m_cacheFile), before);
    // The filler lies one level up, at the root of the small disk, and is not counted here.
    EXPECT_EQ(QDir(QFileInfo(m_cacheFile).absolutePath()).entryList(QDir::Files).size(), 2)
        << "the cache and its lock, no half-written file";
}

} // namespace
} // namespace kaduhoz::test
