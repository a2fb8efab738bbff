// The HTTP library's shared pool sized by the host: every request the
// library makes still completes on a single thread, and the size can be
// chosen only before the process's first request. An executable of its own,
// so that no other test has made a request in the process before.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/UploadClient.h>
#include <support/TempFiles.h>

#include <QJsonObject>

using namespace kaduhoz;
using namespace kaduhoz::test;

TEST(HttpThreadPoolSize, SizesOutOfRangeAreRefusedAndLeaveTheChoiceOpen)
{
    for (const int threads : {0, -1, 65}) {
        SCOPED_TRACE(threads);
        EXPECT_FALSE(UploadSettings::SetHttpThreadPoolSize(threads));
        EXPECT_EQ(UploadSettings::HttpThreadPoolSize(), 0);
    }
}

class OneThreadPoolTest : public EmulatorTest
{
};

TEST_F(OneThreadPoolTest, UploadsLookupsAndTheBlockingCallbackCompleteAndTheSizeStays)
{
    ASSERT_TRUE(UploadSettings::SetHttpThreadPoolSize(1));
    EXPECT_EQ(UploadSettings::HttpThreadPoolSize(), 1);
    UploadSettings::SetTransferProgress(true);
    EnvService::SetRybStructureEndPoint(m_server->PlatformUrl().toStdWString());
    UserService::Get()->SetToken(L"dev-token");

    TempFiles files;
    const QByteArray content = RandomBytes(3 << 20, 61);
    UploadWorker worker;
    // Posted, then found stored: both the storage POST and the lookup.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored already" : "posted");
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write(stored ? "copy.bin" : "a.bin", content));
        worker.DoWork(task);
        ASSERT_EQ(task->State(), stored ? UploadTask::Waiting : UploadTask::Uploading) << task->FailureReason();
        const QJsonObject body = BodyOf(*task);
        EXPECT_EQ(body.value("md5").toString(), Md5Hex(content));

        CallbackComponentUploadEntiy entity;
        entity.projectId = L"proj-1";
        entity.categoryCode = L"beam";
        entity.name = task->TargetName();
        entity.md5 = body.value("md5").toString().toStdWString();
        entity.objectKey = body.value("objectKey").toString().toStdWString();
        const std::shared_ptr<ComponentUploadResult> result = UploadClient().CallBackComponentUploadByHttp(entity);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->componentId.empty());
    }
    EXPECT_EQ(m_server->ObjectBytes(m_server->ObjectKeyForMd5(Md5Hex(content))), content);

    EXPECT_FALSE(UploadSettings::SetHttpThreadPoolSize(2));
    UploadSettings::Reset();
    EXPECT_EQ(UploadSettings::HttpThreadPoolSize(), 1);
}
