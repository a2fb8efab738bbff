#pragma once

#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace kaduhoz::test {

// One ordered log of every signal of the task manager and of the tasks it
// announces, in the order the receivers see them. Tasks are named by their
// target name. Connect it before the agent starts so that it sees each task
// before a worker does.
class SignalLog : public QObject
{
public:
    explicit SignalLog(UploadTaskManager* manager);

    // Follows a task that was not announced through WorkerRequired.
    void Watch(const std::shared_ptr<UploadTask>& task);

    QStringList Entries() const { return m_entries; }
    QString Joined() const { return m_entries.join(QLatin1Char('\n')); }
    void Clear() { m_entries.clear(); }

    static QString Name(const std::shared_ptr<UploadTask>& task);
    static QString Names(const std::vector<std::shared_ptr<UploadTask>>& tasks);
    static QString Counts(const std::map<UploadTask::TaskState, int32_t>& counts);

private:
    QStringList m_entries;
    std::set<const UploadTask*> m_watched;
};

} // namespace kaduhoz::test
