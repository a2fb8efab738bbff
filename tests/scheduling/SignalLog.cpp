/*
 * Turns the signals of the task manager and its tasks into lines of text that tests can compare as
 * a whole. The constructor connects to three manager signals, and its WorkerRequired handler
 * passes the task on to Watch, which connects to that task's own signals. All handlers append to
 * the one list m_entries. The connections are direct, so each handler runs inside the emission, on
 * the emitting thread, and the lines stand in the order of those calls.
 */
#include "SignalLog.h"

namespace kaduhoz::test {

SignalLog::SignalLog(UploadTaskManager* manager)
{
    connect(manager, &UploadTaskManager::OnUploadTaskItemsChanged, this,
            [this](std::vector<std::shared_ptr<UploadTask>> added,
                   std::vector<std::shared_ptr<UploadTask>> removed) {
                // This form of arg fills both places in one pass, so a %2 inside a target name
                // stays as it is.
                m_entries << QStringLiteral("OnUploadTaskItemsChanged(%1, %2)").arg(Names(added), Names(removed));
            },
            Qt::DirectConnection);
    connect(manager, &UploadTaskManager::WorkerRequired, this,
            [this](std::shared_ptr<UploadTask> task) {
                m_entries << QStringLiteral("WorkerRequired(%1)").arg(Name(task));
                Watch(task);
            },
            Qt::DirectConnection);
    connect(manager, &UploadTaskManager::TasksStateChanged, this,
            [this](const int32_t& total, std::map<UploadTask::TaskState, int32_t>& counts) {
                m_entries << QStringLiteral("TasksStateChanged(%1, %2)").arg(total).arg(Counts(counts));
            },
            Qt::DirectConnection);
}

void SignalLog::Watch(const std::shared_ptr<UploadTask>& task)
{
    // The set holds bare addresses and keeps no task alive. insert reports false for an address it
    // already has, so watching a task twice does not double its lines.
    if (!task || !m_watched.insert(task.get()).second)
        return;
    // The handlers capture this name instead of the shared pointer, so a task's own connections do
    // not keep it alive.
    const QString name = Name(task);
    connect(task.get(), &UploadTask::OnStateChanged, this,
            [this, name](const UploadTask::TaskState& oldState, const UploadTask::TaskState& newState) {
                m_entries << QStringLiteral("%1.OnStateChanged(%2, %3)")
                                 .arg(name).arg(int(oldState)).arg(int(newState));
            },
            Qt::DirectConnection);
    connect(task.get(), &UploadTask::OnProgressChanged, this,
            [this, name](const float& oldProgress, const float& newProgress) {
                m_entries << QStringLiteral("%1.OnProgressChanged(%2, %3)")
                                 .arg(name).arg(double(oldProgress)).arg(double(newProgress));
            },
            Qt::DirectConnection);
    connect(task.get(), &UploadTask::Finished, this,
            [this, name](std::shared_ptr<ComponentUploadResult> result) {
                m_entries << QStringLiteral("%1.Finished(%2)").arg(name, result ? QStringLiteral("result")
                                                                                : QStringLiteral("null"));
            },
            Qt::DirectConnection);
}

QString SignalLog::Name(const std::shared_ptr<UploadTask>& task)
{
    return task ? QString::fromStdWString(task->TargetName()) : QStringLiteral("null");
}

QString SignalLog::Names(const std::vector<std::shared_ptr<UploadTask>>& tasks)
{
    QStringList names;
    for (const auto& task : tasks)
        names << Name(task);
    return QStringLiteral("[%1]").arg(names.join(QStringLiteral(", ")));
}

QString SignalLog::Counts(const std::map<UploadTask::TaskState, int32_t>& counts)
{
    QStringList entries;
    // A map iterates by ascending key, so the text is stable: one failed and one waiting task give
    // {-1:1, 1:1}.
    for (const auto& [state, count] : counts)
        entries << QStringLiteral("%1:%2").arg(int(state)).arg(count);
    return QStringLiteral("{%1}").arg(entries.join(QStringLiteral(", ")));
}

} // namespace kaduhoz::test
