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
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <memory>

namespace kaduhoz::test {
namespace {

QString Md5Of(const ProcessResult& run, int index)
{
    return run.Json().value(QStringLiteral("tasks")).toArray().at(index).toObject().value(QStringLiteral("md5")).toString();
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DigestCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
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
        arguments.prepend(m_files.Path(QStringLiteral("emulator")));
        arguments.prepend(QStringLiteral("--data-dir"));
        arguments.prepend(QStringLiteral("--json"));
        return RunUpload(arguments, m_environment);
    }

    TempFiles m_files;
    QProcessEnvironment m_environment = CleanEnvironment();
    QString m_cacheFile;
};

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
            QFile file(pathA);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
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

TEST_F(DigestCacheTest, FileWhoseTimesProveNothingIsNotRemembered)
{
    const QString path = Write(QStringLiteral("future.kdc"), RandomBytes(3000, 53));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(3600), QFileDevice::FileModificationTime));
    file.close();

    const ProcessResult run = Run({path});

    ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_FALSE(ReadAll(m_cacheFile).contains(Md5Of(run, 0).toLatin1()));
}

// A worker takes the digest it is handed and leaves the cache alone: it
// reports the digest of the stored bytes for a file that holds others.
TEST_F(DigestCacheTest, WorkerTakesTheDigestFromItsPipeAndWritesNoCache)
{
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
    const QString path = Write(QStringLiteral("other.kdc"), RandomBytes(4000, 55));

    QProcess worker;
    worker.setProcessEnvironment(m_environment);
    worker.start(QStringLiteral(KADUHOZ_UPLOAD_EXE), {QStringLiteral("--worker")});
    ASSERT_TRUE(worker.waitForStarted());
    const QJsonObject settings{{QStringLiteral("settings"),
                                QJsonObject{{QStringLiteral("platform"), server.PlatformUrl()},
                                            {QStringLiteral("store"), server.StoreUrl()},
                                            {QStringLiteral("token"), options.token},
                                            {QStringLiteral("project"), QStringLiteral("demo-project")},
                                            {QStringLiteral("category"), QStringLiteral("general")},
                                            {QStringLiteral("timeout"), 20}}}};
    const QJsonObject file{{QStringLiteral("i"), 0}, {QStringLiteral("file"), path}, {QStringLiteral("md5"), Md5Hex(stored)}};
    worker.write(QJsonDocument(settings).toJson(QJsonDocument::Compact) + '\n');
    worker.write(QJsonDocument(file).toJson(QJsonDocument::Compact) + '\n');
    worker.closeWriteChannel();
    ASSERT_TRUE(worker.waitForFinished(60000));

    QJsonObject uploaded;
    for (const QByteArray& line : worker.readAllStandardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("uploaded"))
            uploaded = event;
    }
    EXPECT_EQ(uploaded.value(QStringLiteral("md5")).toString(), Md5Hex(stored));
    EXPECT_TRUE(uploaded.value(QStringLiteral("alreadyStored")).toBool());
    EXPECT_FALSE(QFile::exists(m_files.Path(QStringLiteral("cache"))));
}

} // namespace
} // namespace kaduhoz::test
