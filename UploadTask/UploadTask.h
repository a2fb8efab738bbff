#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/ComponentUploadResult.h>

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kaduhoz {

// One local file to be uploaded as a component of a project. Shared through
// std::shared_ptr between the host, the task manager and the worker.
class KADUHOZ_UPLOAD_EXPORT UploadTask : public QObject
{
    Q_OBJECT

public:
    enum TaskState : int32_t {
        Waiting = 1,
        Uploading = 2,
        Failed = -1,
    };
    Q_ENUM(TaskState)

    UploadTask(const std::wstring& projectId, const std::wstring& categoryCode,
               const std::wstring& filePath, QObject* parent = nullptr);
    ~UploadTask() override;

    std::wstring Id() const;
    QDateTime CreateTime() const;
    std::wstring FilePath() const;
    std::wstring ProjectId() const;
    std::wstring CategoryCode() const;
    std::wstring TargetName() const;
    double FileSize() const;
    // The size in kilobytes ("1.50K"); empty for any unit other than 'k'/'K'.
    std::wstring FileSizeStr(const char& unit, const int& precision) const;

    float Progress() const;
    void SetProgress(const float& progress);

    TaskState State() const;
    void SetState(const TaskState& state);

    std::wstring Remark() const;
    void SetResult(std::shared_ptr<ComponentUploadResult> result);
    std::wstring GetNewId() const;
    std::wstring GetNewName() const;

    std::wstring GetOldId() const;
    void SetOldId(std::wstring oldId);

    std::wstring YilProjectAppName();
    void SetYilProjectAppName(std::wstring name);
    std::wstring YilProjectAppVersion();
    void SetYilProjectAppVersion(std::wstring version);

    std::string GetBodyDataString() const;  // UTF-8 JSON of the callback body
    void SetBodyDataString(std::string body);

    // Transfer facts, readable from any thread. The worker sets them; the
    // setters emit nothing.
    //
    // Bytes of the file sent in the current storage POST: updated while
    // transfer progress is on, the file size once the storage answers 200.
    std::uint64_t BytesSent() const;
    void SetBytesSent(std::uint64_t bytes);
    // Bytes of the file read and hashed so far, before the store lookup:
    // grows while it is hashed, the file size once the hash is complete.
    std::uint64_t BytesHashed() const;
    void SetBytesHashed(std::uint64_t bytes);
    // Opt-in, per task: called with BytesHashed as the hash grows, on the
    // worker's thread, once per block read (about a MiB). Empty (the
    // default): nothing is called. It must neither block nor throw.
    void SetHashProgressHandler(std::function<void(std::uint64_t)> handler);
    // Attempts the last upload took: 1 without retries, 0 before any.
    int Attempts() const;
    void SetAttempts(int attempts);
    // Empty unless the worker failed the task: a short text naming what
    // failed, never a secret.
    std::wstring FailureReason() const;
    void SetFailureReason(std::wstring reason);

    // A digest the host already knows for the file, say from an earlier run
    // (32 hex digits, either case). Set before the task is handed to a
    // worker, the file is not read for the store lookup: the digest is taken
    // as given. Should the file need uploading, its bytes are hashed as they
    // are sent, and a digest other than this one fails the task. Anything
    // but 32 hex digits clears it; empty (the default): the file is hashed.
    std::wstring KnownMd5() const;
    void SetKnownMd5(const std::wstring& md5);
    // Opt-in, per task, with a known digest: the store's "stored" is taken
    // only once the file, hashed after all, has that digest; a file with
    // another is looked up again under its own and the known digest is
    // cleared. For a digest whose file may have changed without a new stamp
    // (DigestCache's young keys). Off by default.
    bool ConfirmKnownMd5IfStored() const;
    void SetConfirmKnownMd5IfStored(bool confirm);

    // Opt-in, per task: the store is not asked whether it holds the file;
    // the file is posted as if it did not. For a host that learnt the
    // store's answer is stale (the platform finds no such object). Off by
    // default.
    bool SkipStoreLookup() const;
    void SetSkipStoreLookup(bool skip);

    // The one rule of what can be uploaded: a regular file after following
    // links; no directory, FIFO, socket or device. The entry is not opened.
    static bool IsRegularFile(const std::wstring& path);

    // Asks the library to stop this task; safe from any thread. A task no
    // worker has begun never starts, one being hashed or sent stops soon;
    // either ends Failed with the reason "cancelled". False, and nothing
    // changes, when its upload has ended already. A cancelled task stays so.
    bool Cancel();
    bool IsCancelled() const;

signals:
    void OnStateChanged(const kaduhoz::UploadTask::TaskState& oldState,
                        const kaduhoz::UploadTask::TaskState& newState);
    void OnProgressChanged(const float& oldProgress, const float& newProgress);
    void Finished(std::shared_ptr<kaduhoz::ComponentUploadResult> result);

private:
    friend class UploadWorker;
    friend class UploadTaskManager;

    void Init();
    // The worker's side of Cancel: false from BeginRun when the task must
    // not start, from EndRun when a cancel came before the outcome settled.
    bool BeginRun();
    bool EndRun();
    // Ends a cancelled task that no worker runs; true when it was so.
    bool EndIfNotRunning();

    std::wstring m_id;
    QDateTime m_createTime;
    std::wstring m_filePath;
    std::wstring m_projectId;
    std::wstring m_categoryCode;
    std::wstring m_targetName;
    double m_fileSize = 0;
    float m_progress = 0.0f;
    std::wstring m_remark;
    TaskState m_state = Waiting;
    std::shared_ptr<ComponentUploadResult> m_result;  // shared with whoever set it
    std::wstring m_yilProjectAppName;
    std::wstring m_yilProjectAppVersion;
    std::wstring m_oldId;
    std::string m_bodyDataString;
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<std::uint64_t> m_bytesHashed{0};
    std::atomic<int> m_attempts{0};
    std::atomic<bool> m_skipStoreLookup{false};
    std::atomic<bool> m_confirmKnownMd5{false};
    mutable std::mutex m_hashMutex;  // guards m_hashHandler
    std::function<void(std::uint64_t)> m_hashHandler;
    mutable std::mutex m_failureMutex;  // guards m_failureReason and m_knownMd5
    std::wstring m_failureReason;
    std::wstring m_knownMd5;  // lower case, or empty
    std::atomic<int> m_run{0};  // cancelled, running and ended bits, shared with other threads
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::UploadTask>)
