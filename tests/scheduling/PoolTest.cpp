// The worker pool and the queue's AssginTask, with real workers. Tasks name
// missing files, so every DoWork ends at once in Failed without a request.

#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorker.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <ostream>

using namespace kaduhoz;
using State = UploadWorker::WorkerState;
using TaskList = std::vector<std::shared_ptr<UploadTask>>;

namespace {

// Most tests share the process-wide pool and expect it to be empty at the start, since they
// compare its exact size.
class PoolTest : public ::testing::Test
{
protected:
    // Path only names a file in the temporary directory and, unlike Write, does not create it.
    // That is what makes the task fail.
    std::shared_ptr<UploadTask> MissingFileTask(const QString& name)
    {
        return std::make_shared<UploadTask>(L"proj", L"cat", files.Path(name).toStdWString(), nullptr);
    }

    // Puts one worker into the process-wide pool.
    std::shared_ptr<UploadWorker> PoolWorker()
    {
        // The work is done within the call, so the worker is already listed on return. A pool that
        // does not hold exactly one worker gives null, which callers must check first.
        pool->DispatchWorker(MissingFileTask("first.kdc"));
        const auto workers = pool->Workers();
        return workers.size() == 1 ? workers[0] : nullptr;
    }

    UploadWorkerManager* pool = UploadWorkerManager::Get();
    test::TempFiles files;
};

} // namespace

TEST_F(PoolTest, EmptyTaskMakesNoWorker)
{
    pool->DispatchWorker(nullptr);

    EXPECT_TRUE(pool->Workers().empty());
}

TEST_F(PoolTest, FirstTaskMakesOneWorkerThatJoinsThePoolWhenDone)
{
    auto task = MissingFileTask("a.kdc");
    std::vector<size_t> poolSizeDuringWork;
    // The slot runs inside DispatchWorker, at the moment the task changes state. It records a pool
    // size of 0 because the new worker is listed only after its work is done. The single entry
    // also shows that the state changed just once.
    QObject::connect(task.get(), &UploadTask::OnStateChanged, task.get(),
                     [&] { poolSizeDuringWork.push_back(pool->Workers().size()); });

    pool->DispatchWorker(task);

    EXPECT_EQ(task->State(), UploadTask::Failed);
    EXPECT_EQ(poolSizeDuringWork, std::vector<size_t>({0}));
    ASSERT_EQ(pool->Workers().size(), 1u);
    EXPECT_NE(pool->Workers()[0], nullptr);
}

TEST_F(PoolTest, IdleWorkerTakesTheNextTask)
{
    const auto worker = PoolWorker();
    ASSERT_NE(worker, nullptr);
    // The spy watches the worker already in the pool, so one signal proves that this worker did
    // the job and not a second one.
    QSignalSpy announced(worker.get(), &UploadWorker::StateChanged);
    auto task = MissingFileTask("b.kdc");

    pool->DispatchWorker(task);

    EXPECT_EQ(task->State(), UploadTask::Failed);
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(pool->Workers(), std::vector<std::shared_ptr<UploadWorker>>({worker}));
}

TEST_F(PoolTest, PoolOfAnotherManagerIsItsOwn)
{
    auto own = std::make_unique<UploadWorkerManager>();
    own->DispatchWorker(MissingFileTask("a.kdc"));
    ASSERT_EQ(own->Workers().size(), 1u);
    EXPECT_TRUE(pool->Workers().empty());

    // A worker that outlives its manager may still report; nobody is told.
    const auto survivor = own->Workers()[0];
    QSignalSpy ownRequired(own.get(), &UploadWorkerManager::TaskRequired);
    QSignalSpy required(pool, &UploadWorkerManager::TaskRequired);
    own.reset();
    emit survivor->StateChanged(UploadWorker::Busy, UploadWorker::Idle);
    EXPECT_EQ(ownRequired.count(), 0);
    EXPECT_EQ(required.count(), 0);
}

// One transition as StateChanged reports it, and whether the pool should answer with TaskRequired.
struct WatchCase
{
    const char* name;
    State oldState;
    State newState;
    bool announced;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WatchCase& watchCase, std::ostream* out)
{
    *out << watchCase.name;
}

class IdleWatcher : public PoolTest, public ::testing::WithParamInterface<WatchCase>
{};

TEST_P(IdleWatcher, AnnouncesOnlyAWorkerBackFromBusy)
{
    const auto worker = PoolWorker();
    ASSERT_NE(worker, nullptr);
    // Created after PoolWorker, so signals from that first dispatch are not counted.
    QSignalSpy required(pool, &UploadWorkerManager::TaskRequired);
    ASSERT_TRUE(required.isValid());

    // Emitting the signal by hand gives pairs that a DoWork would not produce on demand, such as
    // Invalid to Idle.
    emit worker->StateChanged(GetParam().oldState, GetParam().newState);

    if (GetParam().announced) {
        ASSERT_EQ(required.count(), 1);
        // The signal carries the very worker that became free, so a receiver can hand it the next
        // task.
        EXPECT_EQ(required.at(0).at(0).value<std::shared_ptr<UploadWorker>>(), worker);
    } else {
        EXPECT_EQ(required.count(), 0);
    }
}

// Of the six pairs only Busy to Idle is announced. The last argument turns each name into the
// test's suffix, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Pairs, IdleWatcher,
                         ::testing::Values(WatchCase{"BusyToIdle", UploadWorker::Busy, UploadWorker::Idle, true},
                                           WatchCase{"IdleToBusy", UploadWorker::Idle, UploadWorker::Busy, false},
                                           WatchCase{"InvalidToIdle", UploadWorker::Invalid, UploadWorker::Idle, false},
                                           WatchCase{"IdleToIdle", UploadWorker::Idle, UploadWorker::Idle, false},
                                           WatchCase{"BusyToInvalid", UploadWorker::Busy, UploadWorker::Invalid, false},
                                           WatchCase{"BusyToBusy", UploadWorker::Busy, UploadWorker::Busy, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, AssginTaskHandsEveryWaitingTaskListedWhenItBegins)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    auto first = MissingFileTask("first.kdc");
    auto done = MissingFileTask("done.kdc");
    // Failed and the value 7 are both different from Waiting, so the walk must pass over these two
    // tasks and leave their states alone.
    done->SetState(UploadTask::Failed);
    auto hosts = MissingFileTask("hosts.kdc");
    hosts->SetState(static_cast<UploadTask::TaskState>(7));
    auto last = MissingFileTask("last.kdc");
    queue->AddTasks({first, done, hosts, last});

    // Added during the walk: announced on its own, not visited by this walk.
    auto late = MissingFileTask("late.kdc");
    // Runs while the worker is still busy with the first task, so the queue grows from four tasks
    // to five in the middle of the walk.
    QObject::connect(first.get(), &UploadTask::OnStateChanged, first.get(), [&] { queue->AddTasks({late}); });

    auto worker = std::make_shared<UploadWorker>();
    QSignalSpy work(worker.get(), &UploadWorker::StateChanged);
    queue->AssginTask(worker);

    // One signal for each DoWork: first and last were Waiting, done and hosts were not, and late
    // came too late, which makes 2.
    EXPECT_EQ(work.count(), 2);
    EXPECT_EQ(first->State(), UploadTask::Failed);
    EXPECT_EQ(last->State(), UploadTask::Failed);
    EXPECT_EQ(hosts->State(), static_cast<UploadTask::TaskState>(7));
    EXPECT_EQ(late->State(), UploadTask::Waiting);
    // The walk removes nothing and keeps the order, with the late task at the end.
    EXPECT_EQ(queue->GetTasks(), TaskList({first, done, hosts, last, late}));
}

TEST_F(PoolTest, AssginTaskWithNoWaitingTaskDoesNothing)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    auto done = MissingFileTask("done.kdc");
    done->SetState(UploadTask::Failed);
    queue->AddTasks({done});

    auto worker = std::make_shared<UploadWorker>();
    QSignalSpy work(worker.get(), &UploadWorker::StateChanged);
    queue->AssginTask(worker);
    // A null worker is accepted here too, with no task waiting for it.
    queue->AssginTask(nullptr);

    // The worker was not even started, as a DoWork would have left a StateChanged behind.
    EXPECT_EQ(work.count(), 0);
}
