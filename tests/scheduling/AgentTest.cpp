// The agent wiring the queue to the pool, against the local emulator.

#include "EmulatorFixture.h"

#include <UploadAgent/UploadAgent.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorker.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace kaduhoz;

namespace {

// Both pointers come from Get() and are not owned here. The tests count workers and index tasks
// from zero, so the queue and the pool must be empty when a test begins.
class AgentTest : public test::EmulatorFixture
{
protected:
    UploadTaskManager* queue = UploadTaskManager::Get();
    UploadWorkerManager* pool = UploadWorkerManager::Get();
};

} // namespace

TEST_F(AgentTest, StartingTwiceConnectsOnce)
{
    // A second set of connections would handle each signal twice, which the exact request and
    // worker counts below would reveal.
    UploadAgent::Start();
    UploadAgent::Start();

    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("a.kdc", "alpha")});
    ASSERT_EQ(pool->Workers().size(), 1u);
    const auto worker = pool->Workers()[0];
    EXPECT_EQ(RequestsTo("/store/objects"), 1);
    EXPECT_EQ(RequestsTo("/store/policy"), 1);
    EXPECT_EQ(server.ObjectCount(), 1);

    // The same bytes again: the store knows them, so the task stays Waiting.
    QSignalSpy work(worker.get(), &UploadWorker::StateChanged);
    // The spy sees one StateChanged for each DoWork, so a count of 1 means the same worker handled
    // this file once.
    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("b.kdc", "alpha")});
    EXPECT_EQ(work.count(), 1);
    const auto known = queue->GetTasks().at(1);
    EXPECT_EQ(known->State(), UploadTask::Waiting);
    EXPECT_EQ(known->Progress(), 1.0f);
    EXPECT_FALSE(known->GetBodyDataString().empty());

    // Back from Busy: one TaskRequired, one walk, the waiting task done once more.
    work.clear();
    emit worker->StateChanged(UploadWorker::Busy, UploadWorker::Idle);
    EXPECT_EQ(work.count(), 2);  // the emission above and one DoWork
    // One lookup each for a.kdc and b.kdc, and one more for b.kdc on the repeated walk, make 3.
    // The policy count stays at 1 because known bytes are not uploaded again.
    EXPECT_EQ(RequestsTo("/store/objects"), 3);
    EXPECT_EQ(RequestsTo("/store/policy"), 1);
    EXPECT_EQ(pool->Workers().size(), 1u);
}

TEST_F(AgentTest, TasksAddedBeforeStartWaitForAWorkerThatAsks)
{
    // Nothing is connected to the queue yet, so these announcements reach no worker.
    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("early1.kdc", "one"), files.Write("early2.kdc", "two")});
    const auto early = queue->GetTasks();

    UploadAgent::Start();

    // Start only connects: it does not walk the tasks already queued.
    EXPECT_TRUE(pool->Workers().empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(early[0]->State(), UploadTask::Waiting);
    EXPECT_EQ(early[1]->State(), UploadTask::Waiting);

    // A file added now is uploaded within the call, by one new worker.
    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("late.kdc", "three")});
    ASSERT_EQ(pool->Workers().size(), 1u);
    const auto late = queue->GetTasks().at(2);
    EXPECT_EQ(late->State(), UploadTask::Uploading);
    EXPECT_FALSE(late->GetBodyDataString().empty());
    EXPECT_EQ(early[0]->State(), UploadTask::Waiting);
    EXPECT_EQ(early[1]->State(), UploadTask::Waiting);
    EXPECT_EQ(server.ObjectCount(), 1);

    // Plays a worker that has just become free. The walk this sets off picks up both early tasks
    // before emit returns, so they can be checked right away.
    emit pool->Workers()[0]->StateChanged(UploadWorker::Busy, UploadWorker::Idle);

    for (const auto& task : early) {
        EXPECT_EQ(task->State(), UploadTask::Uploading);
        const QString key = BodyField(task->GetBodyDataString(), "objectKey");
        EXPECT_FALSE(key.isEmpty());
        EXPECT_FALSE(server.ObjectBytes(key).isEmpty());
    }
    // Comparing the content, not just its presence, shows that each task's body names its own
    // object.
    EXPECT_EQ(server.ObjectBytes(BodyField(early[1]->GetBodyDataString(), "objectKey")), QByteArray("two"));
    EXPECT_EQ(server.ObjectCount(), 3);
    // Three different contents need three policies, one for each upload.
    EXPECT_EQ(RequestsTo("/store/policy"), 3);
}
