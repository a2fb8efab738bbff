#pragma once

#include <KaduHozUploadServiceExport.h>
#include <UploadTask/UploadTask.h>

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace kaduhoz {

class UploadWorker;

// The pool of upload workers: gives each task to an idle worker, or makes a
// new one while the pool holds fewer than three. Keeps no queue of its own;
// a task that finds no worker stays Waiting with the task manager.
class KADUHOZ_UPLOAD_EXPORT UploadWorkerManager : public QObject
{
    Q_OBJECT

public:
    // The process-wide instance: made on the first call, never destroyed.
    static UploadWorkerManager* Get();

    explicit UploadWorkerManager(QObject* parent = nullptr);
    ~UploadWorkerManager() override;

    // A copy of the pool, in the order the workers were added.
    std::vector<std::shared_ptr<UploadWorker>> Workers() const;

signals:
    // A worker of the pool went from Busy back to Idle.
    void TaskRequired(std::shared_ptr<kaduhoz::UploadWorker> spUploadWorker);

public slots:
    // Runs the task's upload to its end on the calling thread, if a worker is free.
    void DispatchWorker(std::shared_ptr<kaduhoz::UploadTask> spUploadTask);

private:
    static UploadWorkerManager* s_pInstance;  // owned for the life of the process

    int32_t m_maxWorkerCount = 3;
    std::vector<std::shared_ptr<UploadWorker>> m_workers;  // owned; never shrinks
};

} // namespace kaduhoz
