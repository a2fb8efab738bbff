#pragma once

#include <UploadTask/UploadTask.h>

#include <QByteArray>
#include <QObject>

#include <memory>
#include <string>

namespace kaduhoz {

class QivStoreClient;

// Carries one task at a time from its local file to the stored callback body.
// Internal to the library: hosts reach it only through the worker manager.
class UploadWorker : public QObject
{
    Q_OBJECT

public:
    enum WorkerState : int32_t { Invalid = 0, Idle = 1, Busy = 2 };
    Q_ENUM(WorkerState)

    UploadWorker();
    ~UploadWorker() override;

    std::wstring Id() const;
    WorkerState State() const;

    // Runs the whole upload of the task; the outcome is left in the task
    // (its state, progress and callback body). Never throws.
    void DoWork(std::shared_ptr<UploadTask> task);

signals:
    void StateChanged(kaduhoz::UploadWorker::WorkerState oldState, kaduhoz::UploadWorker::WorkerState newState);

private:
    void ReadAndDispatch(const std::shared_ptr<UploadTask>& task);
    bool DoUpload(std::shared_ptr<UploadTask> task, const QByteArray& fileBytes, const std::wstring& md5);
    bool PrepareCallbackBody(std::shared_ptr<UploadTask> task, const std::wstring& objectKey, const std::wstring& md5);

    std::wstring m_id;
    WorkerState m_state = Idle;
    std::shared_ptr<QivStoreClient> m_spQivStoreClient;  // owned; one per worker
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::UploadWorker>)
