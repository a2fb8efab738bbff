// What a host sees of one batch: Start, then AddTaskFromFiles against the
// local emulator. Built on the shared library alone, as a host would be.

#include "EmulatorFixture.h"
#include "SignalLog.h"

#include <UploadAgent/UploadAgent.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <gtest/gtest.h>

using namespace kaduhoz;

namespace {

class BatchTest : public test::EmulatorFixture
{
protected:
    UploadTaskManager* queue = UploadTaskManager::Get();
};

} // namespace

TEST_F(BatchTest, TwoFilesAreDoneInsideTheCallInOrder)
{
    // Connected before the agent, so the log sees each task before a worker does.
    test::SignalLog log(queue);
    UploadAgent::Start();
    const QByteArray bytes(4096, 'g');
    const std::wstring good = files.Write("good.kdc", bytes);
    const std::wstring missing = files.Path("missing.kdc").toStdWString();

    queue->AddTaskFromFiles(L"proj", L"cat", {good, missing});

    // The counter is connected to each task before the log is, so it reports first.
    EXPECT_EQ(log.Joined(), QStringList({
                                "WorkerRequired(good.kdc)",
                                "TasksStateChanged(1, {1:0, 2:1})",
                                "good.kdc.OnStateChanged(1, 2)",
                                "WorkerRequired(missing.kdc)",
                                "TasksStateChanged(2, {-1:1, 1:0, 2:1})",
                                "missing.kdc.OnStateChanged(1, -1)",
                                "OnUploadTaskItemsChanged([good.kdc, missing.kdc], [])",
                            }).join('\n'));

    const auto tasks = queue->GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->State(), UploadTask::Uploading);
    EXPECT_EQ(server.ObjectBytes(BodyField(tasks[0]->GetBodyDataString(), "objectKey")), bytes);
    EXPECT_EQ(tasks[1]->State(), UploadTask::Failed);
    EXPECT_TRUE(tasks[1]->GetBodyDataString().empty());
    EXPECT_EQ(UploadWorkerManager::Get()->Workers().size(), 1u);
}
