// A digest the host already knows: taken at its word for the store lookup,
// checked against the bytes as they are sent when the file is posted.
#include "WorkerTestSupport.h"

#include <support/LogCapture.h>
#include <support/TempFiles.h>

#include <QJsonObject>
#include <QUrl>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

class KnownDigestTest : public EmulatorTest
{
protected:
    std::string StoragePath() const { return QUrl(m_server->StorageUrl()).path().toStdString(); }

    // Uploads the bytes the usual way, so that the store holds them.
    QString Store(TempFiles& files, const QByteArray& content)
    {
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("stored.bin", content));
        UploadWorker worker;
        worker.DoWork(task);
        EXPECT_EQ(task->State(), UploadTask::Uploading);
        const QString key = m_server->ObjectKeyForMd5(Md5Hex(content));
        EXPECT_FALSE(key.isEmpty());
        m_server->ClearRequests();
        return key;
    }
};

} // namespace

TEST(KnownMd5Test, OnlyThirtyTwoHexDigitsAreKeptInLowerCase)
{
    const std::wstring digest = L"0123456789abcdef0123456789ABCDEF";
    struct Case { const char* what; std::wstring given; std::wstring kept; };
    const Case cases[] = {
        {"mixed case", digest, L"0123456789abcdef0123456789abcdef"},
        {"one digit short", digest.substr(1), L""},
        {"one digit over", digest + L"0", L""},
        {"not hex", L"0123456789abcdef0123456789abcdeg", L""},
        {"empty", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadTask task(L"p", L"c", L"/nowhere/file.bin");
        task.SetKnownMd5(L"ffffffffffffffffffffffffffffffff");
        task.SetKnownMd5(c.given);
        EXPECT_EQ(task.KnownMd5(), c.kept);
    }
}

// The file on disk holds other bytes than the stored ones: had the worker
// hashed it, it would have looked up that digest and posted the file.
TEST_F(KnownDigestTest, StoredDigestIsTakenAsGivenWithoutHashingTheFile)
{
    TempFiles files;
    const QByteArray stored = RandomBytes(8192, 21);
    const QString key = Store(files, stored);
    const QString md5 = Md5Hex(stored);

    auto task = std::make_shared<UploadTask>(L"proj-2", L"column", files.Write("other.bin", RandomBytes(8192, 22)));
    task->SetKnownMd5(md5.toUpper().toStdWString());
    UploadWorker worker;
    worker.DoWork(task);

    EXPECT_EQ(task->State(), UploadTask::Waiting);
    EXPECT_FLOAT_EQ(task->Progress(), 1.0f);
    const QJsonObject body = BodyOf(*task);
    EXPECT_EQ(body.value("md5").toString(), md5);
    EXPECT_EQ(body.value("objectKey").toString(), key);
    const auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/store/objects?md5=" + md5.toStdString());
}

TEST_F(KnownDigestTest, PostedFileIsCheckedAgainstTheGivenDigest)
{
    const QByteArray plain = RandomBytes(3 << 20, 31);
    const QByteArray withDelimiter = RandomBytes(4096, 32) + "\r\n--9431149156168--\r\n" + RandomBytes(4096, 33);
    struct Case { const char* what; QByteArray content; QString digest; bool stored; };
    const Case cases[] = {
        {"right digest", plain, Md5Hex(plain), true},
        {"right digest, the fixed delimiter in the file", withDelimiter, Md5Hex(withDelimiter), true},
        {"digest of bytes the store never saw", plain, Md5Hex(RandomBytes(4096, 34)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server->ClearRequests();
        TempFiles files;
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("part.bin", c.content));
        task->SetKnownMd5(c.digest.toStdWString());
        UploadWorker worker;
        LogCapture log;

        worker.DoWork(task);

        // Posted either way: the digest is only found wrong as the bytes go out.
        const auto posts = RequestsTo(*m_server, StoragePath());
        ASSERT_EQ(posts.size(), 1u);
        if (c.stored) {
            ASSERT_EQ(task->State(), UploadTask::Uploading);
            const QJsonObject body = BodyOf(*task);
            EXPECT_EQ(body.value("md5").toString(), c.digest);
            const QString key = body.value("objectKey").toString();
            EXPECT_EQ(m_server->ObjectKeyForMd5(c.digest), key);
            EXPECT_EQ(Md5Hex(m_server->ObjectBytes(key)), Md5Hex(c.content));
            EXPECT_TRUE(log.Texts(IHozLogger::Level::Error).empty()) << log.All().toStdString();
        } else {
            EXPECT_EQ(task->State(), UploadTask::Failed);
            EXPECT_TRUE(task->GetBodyDataString().empty());
            EXPECT_EQ(task->FailureReason(), L"the file changed while it was sent");
            EXPECT_TRUE(log.All().contains(QStringLiteral("its MD5 differs"))) << log.All().toStdString();
        }
    }
}

// A known digest the host asked to have confirmed: the store's "stored" is
// believed only for bytes the file holds now.
TEST_F(KnownDigestTest, StoredAnswerForADigestToConfirmIsCheckedAgainstTheFile)
{
    TempFiles files;
    const QByteArray stored = RandomBytes(8192, 41), alsoStored = RandomBytes(8192, 42), fresh = RandomBytes(8192, 43);
    Store(files, stored);
    Store(files, alsoStored);
    struct Case
    {
        const char* what;
        QByteArray onDisk;
        size_t lookups;  // store requests before any policy
        bool posted;
    };
    const Case cases[] = {
        {"the file still holds the stored bytes", stored, 1, false},
        {"the file now holds bytes the store has under another digest", alsoStored, 2, false},
        {"the file now holds bytes the store never saw", fresh, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server->ClearRequests();
        auto task = std::make_shared<UploadTask>(L"proj-3", L"slab", files.Write("confirm.bin", c.onDisk));
        task->SetKnownMd5(Md5Hex(stored).toStdWString());
        task->SetConfirmKnownMd5IfStored(true);
        UploadWorker worker;
        worker.DoWork(task);

        ASSERT_EQ(task->State(), c.posted ? UploadTask::Uploading : UploadTask::Waiting) << task->FailureReason();
        const QJsonObject body = BodyOf(*task);
        const QString md5 = Md5Hex(c.onDisk);
        EXPECT_EQ(body.value("md5").toString(), md5);
        EXPECT_EQ(body.value("objectKey").toString(), m_server->ObjectKeyForMd5(md5));
        EXPECT_EQ(Md5Hex(m_server->ObjectBytes(body.value("objectKey").toString())), md5);
        EXPECT_EQ(task->KnownMd5().empty(), md5 != Md5Hex(stored)) << "a disproved digest is cleared";
        size_t lookups = 0;
        for (const auto& request : m_server->Requests())
            lookups += request.target.rfind("/store/objects?md5=", 0) == 0 ? 1 : 0;
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(RequestsTo(*m_server, StoragePath()).size(), c.posted ? 1u : 0u);
    }
}
