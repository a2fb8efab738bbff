// Cancelling tasks: before they start, while the file is hashed, while the
// storage POST is in flight, after the upload; from the manager's thread and
// from others. Against the local emulator, through the agent and the pool.

#include "LargeFile.h"

#include <scheduling/EmulatorFixture.h>
#include <support/LogCapture.h>

#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalBlocker>
#include <QThread>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

using namespace kaduhoz;

namespace {

using Clock = std::chrono::steady_clock;

class CancelTest : public test::EmulatorFixture
{
protected:
    // The queue is the process's: each test starts with none of an
    // earlier one's tasks listed.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        UploadTaskManager::Get()->ClearTasks();
    }

    void TearDown() override { UploadSettings::Reset(); }

    // Listed, and Waiting with no worker on it: the queue's signals are held,
    // so the agent (which an earlier test may have started) hands it to none.
    std::shared_ptr<UploadTask> ListWithoutAWorker(const std::wstring& path)
    {
        UploadTaskManager* queue = UploadTaskManager::Get();
        {
            const QSignalBlocker held(queue);
            queue->AddTaskFromFiles(L"proj", L"cat", {path});
        }
        return queue->GetTasks().back();
    }

    std::shared_ptr<UploadTask> MakeTask(const std::wstring& path)
    {
        return std::make_shared<UploadTask>(L"proj", L"cat", path, nullptr);
    }

    static void ExpectCancelled(const UploadTask& task)
    {
        EXPECT_EQ(task.State(), UploadTask::Failed);
        EXPECT_EQ(task.FailureReason(), L"cancelled");
        EXPECT_TRUE(task.GetBodyDataString().empty());
    }

    // Runs the event loop until the condition holds or a generous bound has
    // passed; the bound only keeps a broken build from hanging.
    static bool SpinUntil(const std::function<bool()>& condition)
    {
        QDeadlineTimer bound(30000);
        while (!condition() && !bound.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }

    // Cancels the task from a thread of its own once this process has read
    // `threshold` more bytes than now; the time from the cancel until the
    // task failed is written to `stopMs`.
    void UploadCancellingAfterReading(const std::shared_ptr<UploadTask>& task, std::int64_t threshold, double& stopMs)
    {
        // Made here, before the other thread starts: Get() makes the manager
        // on first use, which is not for two threads at once.
        UploadAgent::Start();
        UploadTaskManager* queue = UploadTaskManager::Get();
        const std::int64_t base = test::BytesReadByProcess();
        ASSERT_GE(base, 0) << "no read counter on this system";
        std::atomic<bool> done{false};
        std::atomic<bool> cancelled{false};
        Clock::time_point cancelAt;
        Clock::time_point failedAt;
        QObject::connect(task.get(), &UploadTask::OnStateChanged, task.get(),
                         [&](UploadTask::TaskState, UploadTask::TaskState state) {
                             if (state == UploadTask::Failed)
                                 failedAt = Clock::now();
                         });
        std::thread canceller([&] {
            while (!done.load() && test::BytesReadByProcess() - base < threshold)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done.load())
                return;
            cancelAt = Clock::now();
            cancelled = queue->CancelTask(task->Id());
        });
        queue->AddTasks({task});
        done = true;
        canceller.join();
        ASSERT_TRUE(cancelled.load()) << "the upload ended before the cancel";
        stopMs = std::chrono::duration<double, std::milli>(failedAt - cancelAt).count();
    }
};

TEST_F(CancelTest, AListedTaskThatNoWorkerRanFailsAtOnceAndNeverStarts)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    const auto task = ListWithoutAWorker(files.Write("waiting.kdc", "waiting bytes"));
    ASSERT_EQ(task->State(), UploadTask::Waiting);

    std::vector<UploadTask::TaskState> seen;
    QObject::connect(task.get(), &UploadTask::OnStateChanged, task.get(),
                     [&](UploadTask::TaskState, UploadTask::TaskState state) { seen.push_back(state); });
    EXPECT_TRUE(queue->CancelTask(task->Id()));
    ExpectCancelled(*task);
    EXPECT_EQ(seen, std::vector<UploadTask::TaskState>{UploadTask::Failed});

    // A worker that asks for work later finds nothing to do.
    UploadAgent::Start();
    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("next.kdc", "next bytes")});
    EXPECT_EQ(RequestsTo("/store/objects"), 1);  // the second file's only
    ExpectCancelled(*task);
    EXPECT_TRUE(queue->CancelTask(task->Id())) << "a cancelled task stays cancelled";
}

TEST_F(CancelTest, ACancelFromAnotherThreadFailsAWaitingTaskOnTheManagersThread)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    const auto task = ListWithoutAWorker(files.Write("waiting.kdc", "waiting bytes"));
    QThread* failedOn = nullptr;
    QObject::connect(task.get(), &UploadTask::OnStateChanged, task.get(),
                     [&](UploadTask::TaskState, UploadTask::TaskState) { failedOn = QThread::currentThread(); },
                     Qt::DirectConnection);

    bool cancelled = false;
    std::thread other([&] { cancelled = queue->CancelTask(task->Id()); });
    other.join();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(task->IsCancelled());
    ASSERT_TRUE(SpinUntil([&] { return task->State() == UploadTask::Failed; }));
    ExpectCancelled(*task);
    EXPECT_EQ(failedOn, QThread::currentThread());
    EXPECT_EQ(RequestsTo("/store/"), 0);
}

TEST_F(CancelTest, AHostsTaskCancelledBeforeItIsAddedNeverStarts)
{
    const auto task = MakeTask(files.Write("early.kdc", "early bytes"));
    ASSERT_TRUE(task->Cancel());
    test::LogCapture log;
    UploadAgent::Start();
    UploadTaskManager::Get()->AddTasks({task});
    ExpectCancelled(*task);
    EXPECT_EQ(RequestsTo("/store/"), 0);
    EXPECT_TRUE(log.All().contains(QStringLiteral("upload cancelled. file: ")));
}

TEST_F(CancelTest, UnknownIdsAreRefused)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    EXPECT_FALSE(queue->CancelTask(L"{no-such-task}"));
    const auto task = ListWithoutAWorker(files.Write("a.kdc", "a"));
    EXPECT_FALSE(queue->CancelTask(L""));
    EXPECT_EQ(task->State(), UploadTask::Waiting);
}

TEST_F(CancelTest, ATaskBeingHashedStopsBeforeTheStoreIsAsked)
{
#ifndef __linux__
    GTEST_SKIP() << "needs the process's read counter";
#endif
    const qint64 size = qint64(2) << 30;  // seconds of hashing
    const auto task = MakeTask(test::SparseFile(files, QStringLiteral("big.kdc"), size));
    ASSERT_FALSE(task->FilePath().empty());
    double stopMs = 0;
    UploadCancellingAfterReading(task, 32 << 20, stopMs);
    std::cout << "[ figure ] hash pass stopped " << stopMs << " ms after the cancel" << std::endl;
    ExpectCancelled(*task);
    EXPECT_EQ(RequestsTo("/store/"), 0);
    EXPECT_EQ(server.ObjectCount(), 0);
}

// A transient failure, then a back-off of seconds before the next attempt:
// the cancel cuts the wait short and no second attempt goes out.
struct RetryCase
{
    const char* name;
    bool storage;      // the storage POST fails, else the store lookup
    const char* path;  // where the failed attempt goes
};

class CancelDuringBackOffTest : public CancelTest, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(CancelDuringBackOffTest, NoFurtherAttemptIsMade)
{
    UploadSettings::SetRetryCount(3);
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(20000));
    devserver::Faults faults;
    (GetParam().storage ? faults.storageStatus : faults.storeStatus) = 503;
    server.SetFaults(faults);
    UploadAgent::Start();
    UploadTaskManager* queue = UploadTaskManager::Get();
    const auto task = MakeTask(files.Write("retry.kdc", "retried bytes"));

    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load() && RequestsTo(GetParam().path) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue->CancelTask(task->Id());
    });
    queue->AddTasks({task});
    done = true;
    canceller.join();
    ExpectCancelled(*task);
    EXPECT_EQ(task->Attempts(), 1);
    EXPECT_EQ(RequestsTo(GetParam().path), 1);
    EXPECT_EQ(server.ObjectCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Retries, CancelDuringBackOffTest,
                         ::testing::Values(RetryCase{"StoreLookup", false, "/store/objects"},
                                           RetryCase{"StoragePost", true, "/storage/"}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// With transfer progress off the POST is waited for in one piece, with it
// in progress slices: both must notice the cancel.
class CancelMidPostTest : public CancelTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CancelMidPostTest, TheStorageGetsACutBodyAndStoresNothing)
{
#ifndef __linux__
    GTEST_SKIP() << "needs the process's read counter";
#endif
    UploadSettings::SetTransferProgress(GetParam());
    const qint64 size = qint64(256) << 20;
    const auto task = MakeTask(test::SparseFile(files, QStringLiteral("big.kdc"), size));
    ASSERT_FALSE(task->FilePath().empty());
    double stopMs = 0;
    // The hash pass reads the file once; the POST reads it again as it sends.
    UploadCancellingAfterReading(task, size + size / 4, stopMs);
    std::cout << "[ figure ] storage POST stopped " << stopMs << " ms after the cancel" << std::endl;
    ExpectCancelled(*task);
    EXPECT_EQ(task->Attempts(), 1);
    EXPECT_LT(task->BytesSent(), static_cast<std::uint64_t>(size));

    // The emulator records the POST once it has seen the connection end.
    const auto storagePosts = [&] {
        int count = 0;
        for (const auto& request : server.Requests())
            count += request.method == "POST" && request.target.rfind("/storage/", 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(SpinUntil([&] { return storagePosts() == 1; }));
    for (const auto& request : server.Requests()) {
        if (request.method == "POST") {
            EXPECT_LT(request.bodyLength, std::stoull(request.Header("Content-Length")));
        }
    }
    EXPECT_EQ(server.ObjectCount(), 0);
    EXPECT_EQ(RequestsTo("/structural/"), 0);
}

INSTANTIATE_TEST_SUITE_P(Progress, CancelMidPostTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TransferProgressOn" : "TransferProgressOff";
                         });

// An upload that has ended keeps its outcome: a new file is posted and keeps
// Uploading, a known one keeps Waiting; both keep their callback body.
class CancelAfterUploadTest : public CancelTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CancelAfterUploadTest, KeepsTheOutcome)
{
    const bool known = GetParam();
    UploadAgent::Start();
    UploadTaskManager* queue = UploadTaskManager::Get();
    if (known)
        queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("first.kdc", "same bytes")});
    queue->AddTaskFromFiles(L"proj", L"cat", {files.Write("done.kdc", "same bytes")});
    const auto task = queue->GetTasks().back();
    const UploadTask::TaskState state = task->State();
    ASSERT_EQ(state, known ? UploadTask::Waiting : UploadTask::Uploading);
    const std::string body = task->GetBodyDataString();
    ASSERT_FALSE(body.empty());

    bool cancelled = true;
    std::thread other([&] { cancelled = queue->CancelTask(task->Id()); });
    other.join();
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(queue->CancelTask(task->Id()));
    QCoreApplication::processEvents();
    EXPECT_EQ(task->State(), state);
    EXPECT_EQ(task->GetBodyDataString(), body);
    EXPECT_TRUE(task->FailureReason().empty());
    EXPECT_FALSE(task->IsCancelled());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CancelAfterUploadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AlreadyStored" : "Posted";
                         });

} // namespace
