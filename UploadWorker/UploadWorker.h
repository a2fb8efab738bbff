#pragma once

#include <UploadTask/UploadTask.h>

#include <QByteArray>
#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace web::http::client {
class http_client;
}

namespace kaduhoz {

class QivStoreClient;
class QivUploadPolicy;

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
    struct FileFacts;
    struct Attempt;

    void ReadAndDispatch(const std::shared_ptr<UploadTask>& task);
    void DispatchKnownDigest(const std::shared_ptr<UploadTask>& task, FileFacts facts);
    bool DoUpload(std::shared_ptr<UploadTask> task, const FileFacts& file, const std::wstring& md5);
    bool PrepareCallbackBody(std::shared_ptr<UploadTask> task, const std::wstring& objectKey, const std::wstring& md5);

    Attempt PostOnce(UploadTask& task, web::http::client::http_client& client, const std::wstring& relativeUri,
                     const FileFacts& file, const std::vector<QByteArray>& form, const std::wstring& boundary,
                     const std::wstring& md5, const QString& hostName);
    struct StorageClient;
    std::shared_ptr<StorageClient> StorageClientFor(const std::wstring& authority);

    std::wstring m_id;
    WorkerState m_state = Idle;
    std::shared_ptr<QivStoreClient> m_spQivStoreClient;  // owned; one per worker
    // One keep-alive pool per storage host (and time-out), kept across uploads.
    std::map<std::wstring, std::shared_ptr<StorageClient>> m_storageClients;
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::UploadWorker>)
