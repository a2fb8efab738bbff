#pragma once

#include <Transport/HttpExchange.h>
#include <UploadTask/UploadTask.h>

#include <QByteArray>
#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kaduhoz {

class FileFormBuffer;
class QivStoreClient;
class QivUploadPolicy;

// Carries one task at a time from its local file to the stored callback body.
// Internal to the library: hosts reach it only through the worker manager.
class UploadWorker : public QObject
{
    Q_OBJECT

public:
    // A worker is Idle from construction on and stays so, even while
    // DoWork runs: the manager hands it every task. Busy is declared (and
    // compared with in DoWork) but never stored; Invalid is never used.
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
    struct Target;

    void ReadAndDispatch(const std::shared_ptr<UploadTask>& task);
    bool DoUpload(std::shared_ptr<UploadTask> task, const FileFacts& file, const std::wstring& md5);
    bool PrepareCallbackBody(std::shared_ptr<UploadTask> task, const std::wstring& objectKey, const std::wstring& md5);

    std::shared_ptr<QivUploadPolicy> FetchPolicy(UploadTask& task, const std::wstring& md5);
    // The form and connection for one policy; false with the reasons when it
    // cannot be posted.
    bool PrepareTarget(UploadTask& task, const FileFacts& file, std::shared_ptr<QivUploadPolicy> policy,
                       Target& target, QString& error, QString& reason);

    Attempt PostOnce(UploadTask& task, const Target& target, const FileFacts& file, const std::wstring& md5);
    static Attempt Broken(const HttpExchange::Result& result, const Target& target, std::uint64_t formSize,
                          bool changed);
    static Attempt Rejected(int status, const QByteArray& answerStart, const Target& target);
    static Attempt CheckWhatWasStored(UploadTask& task, const QString& etag, const FileFacts& file,
                                      const FileFormBuffer& body, const std::wstring& md5);

    struct StorageClient;
    std::shared_ptr<StorageClient> StorageClientFor(const std::wstring& authority);

    std::wstring m_id;
    WorkerState m_state = Idle;
    std::shared_ptr<QivStoreClient> m_spQivStoreClient;  // owned; one per worker
    // One client per storage host (and transport settings), its connection
    // kept across uploads.
    std::map<std::wstring, std::shared_ptr<StorageClient>> m_storageClients;
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::UploadWorker>)
