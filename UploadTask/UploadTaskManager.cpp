#include "UploadTaskManager.h"

#include <UploadWorker/UploadWorker.h>

#include <QMetaMethod>
#include <QMetaType>
#include <QThread>

#include <exception>
#include <utility>

namespace kaduhoz {

namespace {

using TaskList = std::vector<std::shared_ptr<UploadTask>>;
using StatesCount = std::map<UploadTask::TaskState, int32_t>;

// Registers T under the name the signal spells for its parameter `index`
// ("int32_t", a non-const reference), so QSignalSpy and queued hosts find it.
template <typename T, typename Signal>
void RegisterParameter(Signal signal, int index)
{
    const int id = qRegisterMetaType<T>();
    const QByteArray name = QMetaMethod::fromSignal(signal).parameterTypes().value(index);
    if (!name.isEmpty() && QMetaType::type(name.constData()) != id)
        qRegisterMetaType<T>(name.constData());
}

void RegisterMetaTypes()
{
    static const bool registered = [] {
        RegisterParameter<TaskList>(&UploadTaskManager::OnUploadTaskItemsChanged, 0);
        RegisterParameter<TaskList>(&UploadTaskManager::OnUploadTaskItemsChanged, 1);
        RegisterParameter<std::shared_ptr<UploadTask>>(&UploadTaskManager::WorkerRequired, 0);
        RegisterParameter<int32_t>(&UploadTaskManager::TasksStateChanged, 0);
        RegisterParameter<StatesCount>(&UploadTaskManager::TasksStateChanged, 1);
        qRegisterMetaType<UploadTask::TaskState>();
        qRegisterMetaType<std::shared_ptr<UploadWorker>>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

UploadTaskManager* UploadTaskManager::s_pInstance = nullptr;

UploadTaskManager* UploadTaskManager::Get()
{
    if (!s_pInstance)
        s_pInstance = new UploadTaskManager();
    return s_pInstance;
}

UploadTaskManager::UploadTaskManager(QObject* parent) : QObject(parent)
{
    RegisterMetaTypes();
}

UploadTaskManager::~UploadTaskManager()
{
    for (const QMetaObject::Connection& connection : m_stateConnections)
        disconnect(connection);
}

void UploadTaskManager::AddTaskFromFiles(const std::wstring& projectId, const std::wstring& categoryCode,
                                         const std::vector<std::wstring>& files)
{
    // A receiver of WorkerRequired may change the caller's container: walk a copy.
    const std::vector<std::wstring> paths = files;
    TaskList added;
    for (const std::wstring& path : paths) {
        auto spUploadTask = std::make_shared<UploadTask>(projectId, categoryCode, path, nullptr);
        Append(spUploadTask);
        added.push_back(spUploadTask);
        // Once the agent runs, the upload happens inside this emission.
        emit WorkerRequired(spUploadTask);
    }
    if (!added.empty())
        emit OnUploadTaskItemsChanged(added, TaskList());
}

void UploadTaskManager::AddTasks(const std::vector<std::shared_ptr<UploadTask>>& tasks)
{
    try {
        // A receiver of WorkerRequired may change the caller's container: walk a copy.
        const TaskList given = tasks;
        TaskList added;
        for (const std::shared_ptr<UploadTask>& spUploadTask : given) {
            if (!spUploadTask)
                continue;
            Append(spUploadTask);
            added.push_back(spUploadTask);
            emit WorkerRequired(spUploadTask);
        }
        if (!added.empty())
            emit OnUploadTaskItemsChanged(added, TaskList());
    } catch (const std::exception&) {
        // A failing receiver ends the batch; what was appended stays listed and counted.
    }
}

void UploadTaskManager::Append(const std::shared_ptr<UploadTask>& spUploadTask)
{
    UploadTask* task = spUploadTask.get();
    // The task is the context: the connection dies with it.
    m_stateConnections.push_back(connect(
        task, &UploadTask::OnStateChanged, task,
        [this](const UploadTask::TaskState& oldState, const UploadTask::TaskState& newState) {
            OnTaskStateChanged(oldState, newState);
        },
        Qt::DirectConnection));
    {
        const std::lock_guard<std::mutex> lock(m_tasksMutex);
        m_tasks.push_back(spUploadTask);
    }
    ++m_totalCount;
    // Counted under its actual state: a caller's task need not be Waiting.
    ++m_statesCount[spUploadTask->State()];
}

void UploadTaskManager::OnTaskStateChanged(UploadTask::TaskState oldState, UploadTask::TaskState newState)
{
    --m_statesCount[oldState];
    ++m_statesCount[newState];
    emit TasksStateChanged(m_totalCount, m_statesCount);
}

void UploadTaskManager::ClearTasks()
{
    TaskList removed;
    {
        const std::lock_guard<std::mutex> lock(m_tasksMutex);
        removed.swap(m_tasks);
    }
    std::vector<QMetaObject::Connection> connections;
    connections.swap(m_stateConnections);
    // Removed tasks may live on with the host or a worker; they no longer count.
    for (const QMetaObject::Connection& connection : connections)
        disconnect(connection);
    if (removed.empty())
        return;
    emit OnUploadTaskItemsChanged(TaskList(), removed);
    m_totalCount = 0;
    m_statesCount.clear();
    emit TasksStateChanged(m_totalCount, m_statesCount);
}

std::vector<std::shared_ptr<UploadTask>> UploadTaskManager::GetTasks()
{
    return m_tasks;
}

bool UploadTaskManager::CancelTask(const std::wstring& taskId)
{
    std::shared_ptr<UploadTask> spUploadTask;
    {
        const std::lock_guard<std::mutex> lock(m_tasksMutex);
        for (const std::shared_ptr<UploadTask>& listed : m_tasks) {
            if (listed && listed->Id() == taskId) {
                spUploadTask = listed;
                break;
            }
        }
    }
    if (!spUploadTask || !spUploadTask->Cancel())
        return false;
    // A running worker sees the flag itself; a task no worker has begun is
    // failed here, where its signals belong.
    if (QThread::currentThread() == thread())
        FailIfNotRunning(spUploadTask);
    else
        QMetaObject::invokeMethod(this, [this, spUploadTask] { FailIfNotRunning(spUploadTask); },
                                  Qt::QueuedConnection);
    return true;
}

void UploadTaskManager::FailIfNotRunning(const std::shared_ptr<UploadTask>& spUploadTask)
{
    if (!spUploadTask->EndIfNotRunning() || spUploadTask->State() != UploadTask::Waiting)
        return;
    spUploadTask->SetFailureReason(L"cancelled");
    spUploadTask->SetState(UploadTask::Failed);
}

void UploadTaskManager::AssginTask(std::shared_ptr<UploadWorker> spUploadWorker)
{
    if (!spUploadWorker)
        return;
    // Tasks added during the walk were announced with their own WorkerRequired.
    const TaskList listed = m_tasks;
    for (const std::shared_ptr<UploadTask>& spUploadTask : listed) {
        if (spUploadTask && spUploadTask->State() == UploadTask::Waiting)
            spUploadWorker->DoWork(spUploadTask);
    }
}

} // namespace kaduhoz
