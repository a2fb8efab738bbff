// The task queue on its own: no agent is started here, so no task reaches a
// worker and every state change below is made by the test.

#include "SignalLog.h"

#include <UploadAgent/UploadAgent.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>

#include <algorithm>
#include <ostream>
#include <set>
#include <stdexcept>

using namespace kaduhoz;
using kaduhoz::test::SignalLog;
using TaskList = std::vector<std::shared_ptr<UploadTask>>;
using StatesCount = std::map<UploadTask::TaskState, int32_t>;

namespace {

// Tasks made here differ only in their path. The file need not exist: many cases pass a path that
// was never written.
std::shared_ptr<UploadTask> MakeTask(const std::wstring& path)
{
    return std::make_shared<UploadTask>(L"proj", L"cat", path, nullptr);
}

// Starts at methodOffset, so what QObject itself declares is left out, and keeps the index order
// of the meta-object. Anything that is not a signal is labelled "slot".
QStringList OwnMethods(const QMetaObject& meta)
{
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        methods << QStringLiteral("%1 %2")
                       .arg(method.methodType() == QMetaMethod::Signal ? QStringLiteral("signal")
                                                                      : QStringLiteral("slot"),
                            QString::fromLatin1(method.methodSignature()));
    }
    return methods;
}

// The manager is one object for the whole process, and the cases compare its complete task list
// and counts, so they rely on an empty queue at the start. The log connects before the test body
// runs; with direct connections it is therefore called ahead of any receiver the body adds.
class TaskManagerTest : public ::testing::Test
{
protected:
    UploadTaskManager* manager = UploadTaskManager::Get();
    // Initialised from manager, so it has to be declared after it.
    SignalLog log{manager};
    test::TempFiles files;
};

} // namespace

TEST_F(TaskManagerTest, MetaObjectsListSignalsAndSlotsInOrder)
{
    EXPECT_STREQ(UploadTaskManager::staticMetaObject.className(), "kaduhoz::UploadTaskManager");
    // The first two literals have no comma between them and join into one signature, so four
    // methods are expected. The text must match moc's normalised form exactly, including the space
    // in "> >" and the full namespaces.
    EXPECT_EQ(OwnMethods(UploadTaskManager::staticMetaObject),
              QStringList({
                  "signal OnUploadTaskItemsChanged(std::vector<std::shared_ptr<kaduhoz::UploadTask> >,"
                  "std::vector<std::shared_ptr<kaduhoz::UploadTask> >)",
                  "signal WorkerRequired(std::shared_ptr<kaduhoz::UploadTask>)",
                  "signal TasksStateChanged(int32_t,std::map<kaduhoz::UploadTask::TaskState,int32_t>&)",
                  "slot AssginTask(std::shared_ptr<kaduhoz::UploadWorker>)",
              }));

    EXPECT_STREQ(UploadWorkerManager::staticMetaObject.className(), "kaduhoz::UploadWorkerManager");
    EXPECT_EQ(OwnMethods(UploadWorkerManager::staticMetaObject),
              QStringList({
                  "signal TaskRequired(std::shared_ptr<kaduhoz::UploadWorker>)",
                  "slot DispatchWorker(std::shared_ptr<kaduhoz::UploadTask>)",
              }));

    EXPECT_STREQ(UploadAgent::staticMetaObject.className(), "kaduhoz::UploadAgent");
    // The agent adds no signal or slot of its own to those it inherits.
    EXPECT_TRUE(OwnMethods(UploadAgent::staticMetaObject).isEmpty());
}

TEST_F(TaskManagerTest, ManagersAreProcessWideAndParentless)
{
    EXPECT_EQ(UploadTaskManager::Get(), manager);
    EXPECT_EQ(manager->parent(), nullptr);

    UploadWorkerManager* pool = UploadWorkerManager::Get();
    EXPECT_EQ(UploadWorkerManager::Get(), pool);
    EXPECT_EQ(pool->parent(), nullptr);
    // Get returns one shared pool, yet the class can also be constructed directly. Such an
    // instance is separate and starts without workers.
    UploadWorkerManager own;
    EXPECT_NE(&own, pool);
    EXPECT_TRUE(own.Workers().empty());
}

TEST_F(TaskManagerTest, SpiesRecordEverySignalArgument)
{
    QSignalSpy items(manager, &UploadTaskManager::OnUploadTaskItemsChanged);
    QSignalSpy required(manager, &UploadTaskManager::WorkerRequired);
    QSignalSpy states(manager, &UploadTaskManager::TasksStateChanged);
    QSignalSpy taskRequired(UploadWorkerManager::Get(), &UploadWorkerManager::TaskRequired);
    // A spy is invalid when it could not connect to its signal. Stopping here keeps a later count
    // of 0 from being read as "not emitted".
    ASSERT_TRUE(items.isValid());
    ASSERT_TRUE(required.isValid());
    ASSERT_TRUE(states.isValid());
    ASSERT_TRUE(taskRequired.isValid());

    auto task = MakeTask(files.Write("a.kdc", "a"));
    manager->AddTasks({task});
    // AddTasks emits no TasksStateChanged, so the single one counted below comes from this change.
    // It moves the task from Waiting to Failed, which leaves Waiting listed with 0 beside Failed
    // with 1.
    task->SetState(UploadTask::Failed);

    ASSERT_EQ(items.count(), 1);
    // value gives a default-constructed list if the stored type differs, so this comparison also
    // checks the argument type.
    EXPECT_EQ(items.at(0).at(0).value<TaskList>(), TaskList({task}));
    EXPECT_TRUE(items.at(0).at(1).value<TaskList>().empty());
    ASSERT_EQ(required.count(), 1);
    EXPECT_EQ(required.at(0).at(0).value<std::shared_ptr<UploadTask>>(), task);
    ASSERT_EQ(states.count(), 1);
    EXPECT_EQ(states.at(0).at(0).toInt(), 1);
    EXPECT_EQ(states.at(0).at(1).value<StatesCount>(),
              StatesCount({{UploadTask::Failed, 1}, {UploadTask::Waiting, 0}}));
}

// Not even an OnUploadTaskItemsChanged with two empty lists may appear.
TEST_F(TaskManagerTest, EmptyListOfPathsChangesNothing)
{
    manager->AddTaskFromFiles(L"proj", L"cat", {});

    EXPECT_TRUE(log.Entries().isEmpty());
    EXPECT_TRUE(manager->GetTasks().empty());
}

// The queue does not merge equal paths: each mention becomes a task with its own object and Id.
// WorkerRequired comes once per task, and one OnUploadTaskItemsChanged for the whole batch
// follows.
TEST_F(TaskManagerTest, SamePathTwiceGivesTwoTasksBothAnnounced)
{
    const std::wstring path = files.Write("door.kdc", QByteArray(1536, 'd'));

    manager->AddTaskFromFiles(L"proj", L"cat", {path, path});

    EXPECT_EQ(log.Joined(), QStringList({
                                "WorkerRequired(door.kdc)",
                                "WorkerRequired(door.kdc)",
                                "OnUploadTaskItemsChanged([door.kdc, door.kdc], [])",
                            }).join('\n'));
    const TaskList tasks = manager->GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_NE(tasks[0], tasks[1]);
    EXPECT_NE(tasks[0]->Id(), tasks[1]->Id());
    for (const auto& task : tasks) {
        EXPECT_EQ(task->FilePath(), path);
        EXPECT_EQ(task->ProjectId(), L"proj");
        EXPECT_EQ(task->CategoryCode(), L"cat");
        // The size is in bytes: the file was written with 1536 of them.
        EXPECT_EQ(task->FileSize(), 1536.0);
        EXPECT_EQ(task->State(), UploadTask::Waiting);
        // The tasks are held by shared_ptr. A QObject parent would be a second owner that deletes
        // them too.
        EXPECT_EQ(task->parent(), nullptr);
    }
}

// An empty path and the path of a file that does not exist are both accepted. The target name is
// the last part of the path, so the empty path gives an empty name.
TEST_F(TaskManagerTest, PathsAreNotExaminedAndEveryOneIsCountedWaiting)
{
    manager->AddTaskFromFiles(L"proj", L"cat", {L"", files.Path("missing.kdc").toStdWString()});
    const TaskList tasks = manager->GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->TargetName(), L"");
    EXPECT_EQ(tasks[1]->TargetName(), L"missing.kdc");
    log.Clear();

    // Both tasks counted as Waiting before, {1:2}; moving one gives {-1:1, 1:1} with the total
    // still 2. The manager's count is expected ahead of the task's own signal.
    tasks[1]->SetState(UploadTask::Failed);

    EXPECT_EQ(log.Joined(), QStringList({
                                "TasksStateChanged(2, {-1:1, 1:1})",
                                "missing.kdc.OnStateChanged(1, -1)",
                            }).join('\n'));
}

// WorkerRequired is emitted here as well, but nothing turns it into a call on the worker pool, so
// the pool stays empty and the task stays Waiting.
TEST_F(TaskManagerTest, WithoutTheAgentNoTaskReachesAWorker)
{
    manager->AddTaskFromFiles(L"proj", L"cat", {files.Write("a.kdc", "a")});

    EXPECT_TRUE(UploadWorkerManager::Get()->Workers().empty());
    EXPECT_EQ(manager->GetTasks().at(0)->State(), UploadTask::Waiting);
}

struct AddTasksCase
{
    const char* name;
    // The index of an element also gives the task its name, so a skipped place leaves a gap in the
    // numbering: {true, false, true} makes t0 and t2.
    std::vector<bool> present;   // false: an empty pointer at that place
    QStringList expected;        // the log, tasks named t0, t1, ...
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AddTasksCase& addTasksCase, std::ostream* out)
{
    *out << addTasksCase.name;
}

class AddTasksTable : public TaskManagerTest, public ::testing::WithParamInterface<AddTasksCase>
{};

// Builds two lists from the row: given, with the empty pointers in place, and made, with the real
// tasks only. For {true, false, true} these are {t0, null, t2} and {t0, t2}. The manager must end
// up with made, in that order, and must announce nothing for the gaps. If a batch holds only empty
// pointers, the closing OnUploadTaskItemsChanged is left out too.
TEST_P(AddTasksTable, SkipsEmptyPointers)
{
    TaskList given;
    TaskList made;
    for (size_t i = 0; i < GetParam().present.size(); ++i) {
        if (!GetParam().present[i]) {
            given.push_back(nullptr);
            continue;
        }
        made.push_back(MakeTask(files.Path(QStringLiteral("t%1").arg(i)).toStdWString()));
        given.push_back(made.back());
    }

    manager->AddTasks(given);

    EXPECT_EQ(log.Entries(), GetParam().expected);
    EXPECT_EQ(manager->GetTasks(), made);
}

// The last argument turns the case name into the test name suffix, so names must be unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddTasksTable,
    ::testing::Values(
        AddTasksCase{"Nothing", {}, {}},
        AddTasksCase{"OnlyEmptyPointers", {false, false}, {}},
        AddTasksCase{"EmptyPointerAndOneTask",
                     {false, true},
                     {"WorkerRequired(t1)", "OnUploadTaskItemsChanged([t1], [])"}},
        AddTasksCase{"TasksAroundAnEmptyPointer",
                     {true, false, true},
                     {"WorkerRequired(t0)", "WorkerRequired(t2)", "OnUploadTaskItemsChanged([t0, t2], [])"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tasks may join the queue in a state other than Waiting, and even in one the enum does not name.
// After AddTasks the counts are {-1:1, 1:1, 7:1}. The first change moves one from 1 to 2, the
// second moves one from 7 to 1, and the total remains 3 throughout.
TEST_F(TaskManagerTest, AddTasksCountsEachTaskUnderItsOwnState)
{
    auto waiting = MakeTask(files.Path("waiting.kdc").toStdWString());
    auto failed = MakeTask(files.Path("failed.kdc").toStdWString());
    // Set before the task is added, so neither the manager nor the log is following it yet.
    failed->SetState(UploadTask::Failed);
    auto hosts = MakeTask(files.Path("hosts.kdc").toStdWString());
    hosts->SetState(static_cast<UploadTask::TaskState>(7));  // a state the host keeps of its own
    manager->AddTasks({hosts, waiting, failed});
    log.Clear();

    waiting->SetState(UploadTask::Uploading);
    hosts->SetState(UploadTask::Waiting);

    // Ordered by state value; an entry that fell to 0 stays.
    EXPECT_EQ(log.Joined(), QStringList({
                                "TasksStateChanged(3, {-1:1, 1:0, 2:1, 7:1})",
                                "waiting.kdc.OnStateChanged(1, 2)",
                                "TasksStateChanged(3, {-1:1, 1:1, 2:1, 7:0})",
                                "hosts.kdc.OnStateChanged(7, 1)",
                            }).join('\n'));
}

// Neither the manager's count signal nor the task's own OnStateChanged may follow, since the task
// is already Waiting.
TEST_F(TaskManagerTest, SettingTheSameStateCountsNothing)
{
    auto task = MakeTask(files.Path("a.kdc").toStdWString());
    manager->AddTasks({task});
    log.Clear();

    task->SetState(UploadTask::Waiting);

    EXPECT_TRUE(log.Entries().isEmpty());
}

// The exception thrown in the receiver passes through the emission into AddTasks, which ends there
// without letting it out. The rest of the batch is dropped, and so is the closing
// OnUploadTaskItemsChanged.
TEST_F(TaskManagerTest, StandardExceptionOfAReceiverEndsAddTasksQuietly)
{
    auto first = MakeTask(files.Path("first.kdc").toStdWString());
    auto second = MakeTask(files.Path("second.kdc").toStdWString());
    auto third = MakeTask(files.Path("third.kdc").toStdWString());
    // Runs after the log's handler, which was connected first. That is why
    // WorkerRequired(second.kdc) is still logged although this receiver throws.
    QObject::connect(manager, &UploadTaskManager::WorkerRequired, manager,
                     [&](std::shared_ptr<UploadTask> task) {
                         if (task == second)
                             throw std::runtime_error("receiver failed");
                     });

    EXPECT_NO_THROW(manager->AddTasks({first, second, third}));

    // The second was listed before it was announced; the third never was.
    EXPECT_EQ(manager->GetTasks(), TaskList({first, second}));
    EXPECT_EQ(log.Joined(), QStringList({"WorkerRequired(first.kdc)", "WorkerRequired(second.kdc)"}).join('\n'));
    log.Clear();

    second->SetState(UploadTask::Failed);
    // The third task was neither listed nor announced, so its change reaches neither the counts
    // nor the log. The second one counts like any listed task: the total is 2, with one Failed and
    // one Waiting.
    third->SetState(UploadTask::Failed);

    EXPECT_EQ(log.Joined(), QStringList({
                                "TasksStateChanged(2, {-1:1, 1:1})",
                                "second.kdc.OnStateChanged(1, -1)",
                            }).join('\n'));
}

TEST_F(TaskManagerTest, ClearTasksOnAnEmptyQueueEmitsNothing)
{
    manager->ClearTasks();

    EXPECT_TRUE(log.Entries().isEmpty());
    EXPECT_TRUE(manager->GetTasks().empty());
}

// On clearing, the map of counts is emptied, not set to zeros: the signal carries {} and not
// {-1:0, 1:0}. The removed tasks go out in queue order before the counts do.
TEST_F(TaskManagerTest, ClearTasksReportsTheRemovedTasksThenEmptyCounts)
{
    manager->AddTaskFromFiles(L"proj", L"cat",
                              {files.Write("a.kdc", "a"), files.Write("b.kdc", "b"), files.Write("c.kdc", "c")});
    // This copy keeps the tasks alive past ClearTasks, so their states can still be read
    // afterwards.
    const TaskList removed = manager->GetTasks();
    removed[1]->SetState(UploadTask::Failed);
    log.Clear();

    manager->ClearTasks();

    EXPECT_EQ(log.Joined(), QStringList({
                                "OnUploadTaskItemsChanged([], [a.kdc, b.kdc, c.kdc])",
                                "TasksStateChanged(0, {})",
                            }).join('\n'));
    EXPECT_TRUE(manager->GetTasks().empty());
    // The removed tasks themselves are left as they were.
    EXPECT_EQ(removed[0]->State(), UploadTask::Waiting);
    EXPECT_EQ(removed[1]->State(), UploadTask::Failed);

    // With the queue already empty, a second call must not report an empty removal.
    QSignalSpy cleared(manager, &UploadTaskManager::OnUploadTaskItemsChanged);
    manager->ClearTasks();
    EXPECT_EQ(cleared.count(), 0);
}

// A removed task can still change state while someone holds it. Its own signal is logged, because
// the log goes on watching it, but no TasksStateChanged may come from it. The later count, {1:0,
// 2:1} with total 1, covers the new task alone.
TEST_F(TaskManagerTest, RemovedTasksNoLongerMoveTheCounts)
{
    manager->AddTaskFromFiles(L"proj", L"cat", {files.Write("old.kdc", "o")});
    const TaskList removed = manager->GetTasks();
    manager->ClearTasks();
    manager->AddTaskFromFiles(L"proj", L"cat", {files.Write("new.kdc", "n")});
    const auto listed = manager->GetTasks().at(0);
    log.Clear();

    removed[0]->SetState(UploadTask::Failed);
    listed->SetState(UploadTask::Uploading);

    EXPECT_EQ(log.Joined(), QStringList({
                                "old.kdc.OnStateChanged(1, -1)",
                                "TasksStateChanged(1, {1:0, 2:1})",
                                "new.kdc.OnStateChanged(1, 2)",
                            }).join('\n'));
}

// Checked in both directions: changing the returned list leaves the queue alone, and adding to or
// clearing the queue leaves an earlier list alone.
TEST_F(TaskManagerTest, GetTasksGivesACopy)
{
    auto first = MakeTask(files.Path("first.kdc").toStdWString());
    manager->AddTasks({first});

    TaskList copy = manager->GetTasks();
    copy.clear();
    copy.push_back(nullptr);
    EXPECT_EQ(manager->GetTasks(), TaskList({first}));

    const TaskList before = manager->GetTasks();
    auto second = MakeTask(files.Path("second.kdc").toStdWString());
    manager->AddTasks({second});
    manager->ClearTasks();
    EXPECT_EQ(before, TaskList({first}));
}

// The receiver calls back into the manager from within AddTaskFromFiles. If a non-recursive lock
// were held across the emission, this call would block. The sizes 1 and 2 show that tasks are
// listed one at a time, each just before its own announcement, and not as a batch.
TEST_F(TaskManagerTest, ReceiversMayCallTheManagerDuringAnEmission)
{
    std::vector<size_t> seen;
    QObject::connect(manager, &UploadTaskManager::WorkerRequired, manager,
                     [&](std::shared_ptr<UploadTask>) { seen.push_back(manager->GetTasks().size()); });

    manager->AddTaskFromFiles(L"proj", L"cat", {L"a", L"b"});

    // Each task is listed before it is announced.
    EXPECT_EQ(seen, std::vector<size_t>({1, 2}));
}

// An empty worker must neither change the waiting task nor emit anything.
TEST_F(TaskManagerTest, AssginTaskWithAnEmptyWorkerDoesNothing)
{
    manager->AddTaskFromFiles(L"proj", L"cat", {files.Write("a.kdc", "a")});
    log.Clear();

    manager->AssginTask(nullptr);

    EXPECT_TRUE(log.Entries().isEmpty());
    EXPECT_EQ(manager->GetTasks().at(0)->State(), UploadTask::Waiting);
}

// What a receiver of WorkerRequired does to the very container the host
// handed in. The batch is the list as it was on entry, whatever happens to it.
struct ListChange
{
    const char* name;
    // Positions count from 1, and 0 stands for a foreign element. For three elements the input is
    // {1, 2, 3}: InsertAtFront makes {0, 1, 2, 3}, OverwriteAll {0, 0, 0}, EraseFirst {2, 3}, and
    // AppendUntilReallocated adds 64 zeros for 67 in all. A plain function pointer is enough
    // because the lambdas capture nothing.
    void (*change)(std::vector<int>& order);  // acts on positions; the caller maps them to its elements
};

void PrintTo(const ListChange& change, std::ostream* out)
{
    *out << change.name;
}

// Grows past the capacity (the storage moves), shifts, overwrites, empties.
const ListChange kListChanges[] = {
    {"AppendUntilReallocated", [](std::vector<int>& order) { order.insert(order.end(), 64, 0); }},
    {"InsertAtFront", [](std::vector<int>& order) { order.insert(order.begin(), 0); }},
    {"OverwriteAll", [](std::vector<int>& order) { std::fill(order.begin(), order.end(), 0); }},
    {"EraseFirst", [](std::vector<int>& order) { order.erase(order.begin()); }},
};

// Runs each kind of change against both ways of adding tasks. The change happens while the manager
// is still working through the batch, so reading on from the caller's container would give wrong
// elements or touch freed storage.
class CallerListChanges : public TaskManagerTest, public ::testing::WithParamInterface<ListChange>
{
protected:
    // Applies the row's change to `list` once, inside the first WorkerRequired;
    // element 0 of the changed positions stands for `intruder`.
    template <typename T>
    void ChangeOnFirstAnnouncement(std::vector<T>& list, const T& intruder)
    {
        // list is captured by reference, because the caller's own container has to change, and
        // must outlive the announcements. intruder is captured by value, since callers pass a
        // temporary.
        QObject::connect(manager, &UploadTaskManager::WorkerRequired, &m_context, [this, &list, intruder] {
            // WorkerRequired comes once per task, and repeated changes would blur what the row
            // describes.
            if (m_changed)
                return;
            m_changed = true;
            std::vector<int> order;
            for (size_t i = 0; i < list.size(); ++i)
                order.push_back(static_cast<int>(i) + 1);
            GetParam().change(order);
            // Built apart from list, because the mapping still reads the old elements: {2, 3}
            // becomes the old second and third.
            std::vector<T> changed;
            for (const int position : order)
                changed.push_back(position == 0 ? intruder : list[position - 1]);
            // Asks for capacity equal to size, so that a longer replacement cannot fit in the old
            // storage and has to move it. The second request below does the same for a list that
            // became shorter.
            list.shrink_to_fit();
            list = changed;
            list.shrink_to_fit();
        });
    }

    QObject m_context;  // ends the connection with the test
    bool m_changed = false;
};

TEST_P(CallerListChanges, AddTaskFromFilesTakesThePathsGivenOnEntry)
{
    std::vector<std::wstring> paths = {files.Path("a.kdc").toStdWString(), files.Path("b.kdc").toStdWString(),
                                       files.Path("c.kdc").toStdWString()};
    // Must be connected before the call below, as the change hangs on the first announcement.
    ChangeOnFirstAnnouncement(paths, files.Path("intruder.kdc").toStdWString());

    manager->AddTaskFromFiles(L"proj", L"cat", paths);

    // Without this check the case would also pass if the change had never been applied.
    ASSERT_TRUE(m_changed);
    EXPECT_EQ(log.Joined(), QStringList({
                                "WorkerRequired(a.kdc)",
                                "WorkerRequired(b.kdc)",
                                "WorkerRequired(c.kdc)",
                                "OnUploadTaskItemsChanged([a.kdc, b.kdc, c.kdc], [])",
                            }).join('\n'));
}

TEST_P(CallerListChanges, AddTasksTakesTheTasksGivenOnEntry)
{
    const TaskList made = {MakeTask(files.Path("a.kdc").toStdWString()), MakeTask(files.Path("b.kdc").toStdWString()),
                           MakeTask(files.Path("c.kdc").toStdWString())};
    // A separate copy, so that made still holds the original order once given has been changed.
    TaskList given = made;
    ChangeOnFirstAnnouncement(given, MakeTask(files.Path("intruder.kdc").toStdWString()));

    manager->AddTasks(given);

    ASSERT_TRUE(m_changed);
    // Compares the pointers themselves, so an intruder, a lost task or a different order would
    // each show.
    EXPECT_EQ(manager->GetTasks(), made);
    EXPECT_EQ(log.Joined(), QStringList({
                                "WorkerRequired(a.kdc)",
                                "WorkerRequired(b.kdc)",
                                "WorkerRequired(c.kdc)",
                                "OnUploadTaskItemsChanged([a.kdc, b.kdc, c.kdc], [])",
                            }).join('\n'));
}

INSTANTIATE_TEST_SUITE_P(Receivers, CallerListChanges, ::testing::ValuesIn(kListChanges),
                         [](const auto& info) { return std::string(info.param.name); });
