#pragma once

#include <KaduHozUploadServiceExport.h>
#include <UploadTask/UploadTask.h>

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kaduhoz {

class UploadWorker;

// The one queue of upload tasks in the process: keeps every task in the order
// it came, counts the listed tasks by state and announces each new task with
// WorkerRequired. Lives on the host's thread; nothing here but CancelTask is
// for other threads.
class KADUHOZ_UPLOAD_EXPORT UploadTaskManager : public QObject
{
    Q_OBJECT

public:
    // Made on the first call and never destroyed.
    static UploadTaskManager* Get();

    // One new task per path, in order; bad paths fail later in the worker.
    void AddTaskFromFiles(const std::wstring& projectId, const std::wstring& categoryCode,
                          const std::vector<std::wstring>& files);
    // Tasks the caller made; empty pointers are skipped.
    void AddTasks(const std::vector<std::shared_ptr<UploadTask>>& tasks);
    void ClearTasks();
    std::vector<std::shared_ptr<UploadTask>> GetTasks();
    // Cancels the listed task of that id (UploadTask::Cancel); safe from any
    // thread once the manager exists (Get() makes it on first use). A task no worker runs fails on the manager's thread: at once
    // when called there, else when that thread's event loop next runs.
    // False when no listed task has the id or its upload has ended.
    bool CancelTask(const std::wstring& taskId);

signals:
    void OnUploadTaskItemsChanged(std::vector<std::shared_ptr<kaduhoz::UploadTask>> added,
                                  std::vector<std::shared_ptr<kaduhoz::UploadTask>> removed);
    void WorkerRequired(std::shared_ptr<kaduhoz::UploadTask> spUploadTask);
    // Both arguments are the manager's live counters, not copies.
    void TasksStateChanged(const int32_t& totalCount,
                           std::map<kaduhoz::UploadTask::TaskState, int32_t>& statesCount);

public slots:
    // Hands every task that is Waiting, among those listed now, to the worker.
    void AssginTask(std::shared_ptr<kaduhoz::UploadWorker> spUploadWorker);

private:
    explicit UploadTaskManager(QObject* parent = nullptr);
    ~UploadTaskManager() override;

    void Append(const std::shared_ptr<UploadTask>& spUploadTask);
    void OnTaskStateChanged(UploadTask::TaskState oldState, UploadTask::TaskState newState);
    void FailIfNotRunning(const std::shared_ptr<UploadTask>& spUploadTask);

    static UploadTaskManager* s_pInstance;  // owned for the life of the process

    std::vector<std::shared_ptr<UploadTask>> m_tasks;  // shared with the host and the workers
    // Guards changes of m_tasks and reads from other threads; the manager's
    // own thread reads it without.
    mutable std::mutex m_tasksMutex;
    int32_t m_totalCount = 0;
    std::map<UploadTask::TaskState, int32_t> m_statesCount;
    // One per listed task, in the same order: cut when the task leaves the list,
    // so a removed task no longer moves the counts.
    std::vector<QMetaObject::Connection> m_stateConnections;
};

} // namespace kaduhoz

// std::vector and std::map of meta types are meta types of their own in Qt 5;
// the manager registers them (and the names its signals spell) when it is made.
