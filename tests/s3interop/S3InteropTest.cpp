// The worker's form, posted to a real S3-compatible server: the stored object
// must be the file, byte for byte, under the policy's key, with the file's MD5
// as its ETag. The store service is a stand-in that hands out a fixed policy
// for the s3rver bucket (s3rver does not check policies on POST uploads).
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadWorker/UploadWorker.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

// gtest names template parameters U: keep cpprestsdk from defining U().
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/http_client.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>


using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

const QString kBucket = QStringLiteral("components");

// What one GET brought back. The etag stays empty when the answer has no such header, and
// otherwise keeps the double quotes the server puts around it.
struct StoredObject
{
    int status = 0;
    QByteArray bytes;
    std::string etag;
};

// Gives each test its own s3rver process, data directory and port, so objects from one test are
// not visible to the next. m_process is declared after m_dataDir and so is destroyed before the
// directory is removed.
class S3InteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString s3rver = QStringLiteral(KADUHOZ_SOURCE_DIR "/.cache/s3rver/node_modules/.bin/s3rver");
        // A failed ASSERT here leaves SetUp at once. The test body is then skipped, but TearDown
        // still runs.
        ASSERT_TRUE(QFileInfo::exists(s3rver)) << "s3rver is not installed at " << s3rver.toStdString()
                                               << ": run scripts/install-s3rver";
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        ASSERT_FALSE(node.isEmpty()) << "node is not on the PATH";
        ASSERT_TRUE(m_dataDir.isValid());

        // Its output goes to a file: a pipe nobody reads while DoWork blocks
        // this thread could fill up and stall the server.
        m_logPath = m_dataDir.filePath(QStringLiteral("s3rver.log"));
        // Error output lands in the same log, so the failure messages built from Output() show it
        // too.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_logPath);
        // Port 0 lets the system pick a free port, so several runs on one machine do not collide.
        // The bucket is created at startup because the tests post straight into it.
        m_process.start(node, {s3rver, QStringLiteral("-d"), m_dataDir.filePath(QStringLiteral("data")),
                               QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                               QStringLiteral("0"), QStringLiteral("--configure-bucket"), kBucket});
        ASSERT_TRUE(m_process.waitForStarted(10000)) << m_process.errorString().toStdString();

        // It takes a port of its own and says which.
        const QRegularExpression listening(QStringLiteral("S3rver listening on 127\\.0\\.0\\.1:(\\d+)\\s"));
        QDeadlineTimer deadline(20000);
        QRegularExpressionMatch match;
        while (!(match = listening.match(QString::fromUtf8(Output()))).hasMatch()) {
            ASSERT_EQ(m_process.state(), QProcess::Running) << "s3rver ended: " << Output().toStdString();
            ASSERT_FALSE(deadline.hasExpired()) << "s3rver did not start: " << Output().toStdString();
            QThread::msleep(50);
        }
        // toUInt gives 0 for a number it cannot convert, which the next check rejects.
        m_port = static_cast<quint16>(match.captured(1).toUInt());
        ASSERT_NE(m_port, 0) << Output().toStdString();

        // These three settings are static, not held by a worker or task, so they are set again for
        // each test: the store's address belongs to this fixture object.
        EnvService::SetStoreServiceEndPoint(m_store.Url().toStdWString());
        QivStoreClient::SetTimeout(std::chrono::seconds(10));
        UploadSettings::SetStorageTimeout(std::chrono::seconds(20));
    }

    void TearDown() override
    {
        // The process may never have started if SetUp failed early. Otherwise it gets five seconds
        // to end by itself before it is killed, so that it does not outlive the test.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    // Reads the whole log afresh on each call, and gives an empty array when the file cannot be
    // opened, for example before the server has created it.
    QByteArray Output() const
    {
        QFile log(m_logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    QString BucketUrl() const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(kBucket); }

    // Reads an object straight from the server, bypassing the code under test. Both get() calls
    // block, and a failed connection throws, which gtest reports as a test failure. The key goes
    // into the address unescaped, so it must hold only characters that are valid in a URL path.
    StoredObject Fetch(const QString& key) const
    {
        web::http::client::http_client client(
            utility::conversions::to_string_t((BucketUrl() + "/" + key).toStdString()));
        web::http::http_response response = client.request(web::http::methods::GET).get();
        StoredObject object;
        object.status = response.status_code();
        const std::vector<unsigned char> body = response.extract_vector().get();
        object.bytes = QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()));
        const auto etag = response.headers().find(utility::conversions::to_string_t("ETag"));
        // The header lookup ignores case, so "etag" from the server is found as well.
        if (etag != response.headers().end())
            object.etag = utility::conversions::to_utf8string(etag->second);
        return object;
    }

    QTemporaryDir m_dataDir;
    QString m_logPath;
    QProcess m_process;
    quint16 m_port = 0;
    StoreStandIn m_store;
};

// An empty or invalid body gives an empty object, whose fields read as empty strings. A comparison
// with a real key or MD5 then fails instead of crashing.
QJsonObject BodyOf(const UploadTask& task)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(task.GetBodyDataString())).object();
}

} // namespace

TEST_F(S3InteropTest, StoredObjectIsTheFileWithItsMd5AsETag)
{
    const QString key = QStringLiteral("project-1/beam/KL-1.kdz");
    // The status field makes the server answer 200 where S3 would by default answer 204.
    m_store.SetPolicy(BucketUrl(), key,
                      {{QStringLiteral("key"), key}, {QStringLiteral("success_action_status"), QStringLiteral("200")}});
    TempFiles files;
    const QByteArray content = RandomBytes(3 << 20, 17);
    // The file name has a non-ASCII character and a space while the key has neither, so finding
    // the object under the key shows that the local name did not decide where it went.
    auto task = std::make_shared<UploadTask>(L"project-1", L"beam", files.Write(QStringLiteral("梁 KL-1.kdz"), content));
    UploadWorker worker;

    worker.DoWork(task);

    // DoWork has returned by now, so Uploading is the state a successful transfer leaves behind.
    // The server log is printed otherwise.
    ASSERT_EQ(task->State(), UploadTask::Uploading) << Output().toStdString();
    const QJsonObject body = BodyOf(*task);
    EXPECT_EQ(body.value("objectKey").toString(), key);
    const QString md5 = body.value("md5").toString();
    EXPECT_EQ(md5, Md5Hex(content));

    const StoredObject object = Fetch(key);
    ASSERT_EQ(object.status, 200);
    EXPECT_EQ(object.bytes.size(), content.size());
    EXPECT_TRUE(object.bytes == content);
    // For an object posted in one piece the ETag is the MD5 in hex, wrapped in double quotes,
    // hence the added quotes.
    EXPECT_EQ(object.etag, "\"" + md5.toStdString() + "\"");
}

TEST_F(S3InteropTest, FileHoldingTheDelimiterArrivesWhole)
{
    const QString key = QStringLiteral("project-1/beam/tricky.kdz");
    m_store.SetPolicy(BucketUrl(), key,
                      {{QStringLiteral("key"), key}, {QStringLiteral("success_action_status"), QStringLiteral("200")}});
    TempFiles files;
    // The closing and the opening form of the delimiter follow the first 65536 random bytes. A
    // form that still used 9431149156168 as its boundary would be cut there and the stored object
    // would lose the rest, so the byte comparison below catches it.
    const QByteArray content = RandomBytes(64 * 1024, 5) + "\r\n--9431149156168--\r\n--9431149156168\r\n"
                               + RandomBytes(64 * 1024, 6);
    auto task = std::make_shared<UploadTask>(L"project-1", L"beam", files.Write(QStringLiteral("tricky.kdz"), content));
    UploadWorker worker;

    worker.DoWork(task);

    ASSERT_EQ(task->State(), UploadTask::Uploading) << Output().toStdString();
    const StoredObject object = Fetch(key);
    ASSERT_EQ(object.status, 200);
    EXPECT_TRUE(object.bytes == content);
    EXPECT_EQ(object.etag, "\"" + BodyOf(*task).value("md5").toString().toStdString() + "\"");
}

TEST_F(S3InteropTest, StorageThatAnswers204FailsTheTaskThoughItKeptTheFile)
{
    // Without success_action_status an S3 POST answers 204: not a success here.
    const QString key = QStringLiteral("project-1/beam/no-status.kdz");
    // Only the key is sent, so the server falls back to its default status.
    m_store.SetPolicy(BucketUrl(), key, {{QStringLiteral("key"), key}});
    TempFiles files;
    const QByteArray content = RandomBytes(10000, 8);
    auto task = std::make_shared<UploadTask>(L"project-1", L"beam", files.Write(QStringLiteral("a.kdz"), content));
    UploadWorker worker;

    worker.DoWork(task);

    EXPECT_EQ(task->State(), UploadTask::Failed);
    // A failed task offers no body to report, although the last check finds the object in the
    // bucket.
    EXPECT_TRUE(task->GetBodyDataString().empty());
    EXPECT_TRUE(Fetch(key).bytes == content);
}
