#pragma once

#include <KaduHozUploadServiceExport.h>
#include <UploadTask/UnreachableService.h>
#include <UploadTask/UploadTask.h>

#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kaduhoz {

class ComponentCallback;
class DigestCache;
class TokenCheck;

// A set of files to upload and register, one after another, for a host that
// wants each file in the platform once its upload ends. An opt-in layer over
// UploadTaskManager and the agent: a host that does not make one gets them
// exactly as before.
//
// Its rules, each on unless switched off before Start:
// - the token is asked of the platform once, before any file is read; a
//   rejection ends the batch with every file NotStarted and the fix named;
// - a file that could not connect to a service makes the next file ask that
//   service alone first; when it cannot be reached still, the batch stops
//   and says how many files were not started;
// - the callback is made as each upload ends, and tried again only where
//   the platform cannot have registered the file (a refused connection, HTTP
//   429 and 503); its result goes to the task (SetResult);
// - a file the store said it holds, whose object the platform then cannot
//   find, is posted once more and registered; a second "not found" fails it
//   with both answers named;
// - with a digest cache file named, a file whose change stamps are as a
//   run before saw them is not hashed for the store lookup (DigestCache).
//
// Lives on the thread of the task manager (made by Get on the host's
// thread), and runs there: each file's hash and send block that thread, as
// AddTasks does; the callback and the pauses between retries do not. Its
// progress signals come from inside the library's call as bytes are hashed
// and sent (directly connected receivers run there). The batch starts no
// thread. Failures are values: a file's outcome and reason.
class KADUHOZ_UPLOAD_EXPORT UploadBatch : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Waiting,     // not begun
        Running,     // being hashed, sent or registered
        Registered,  // the platform holds it
        Uploaded,    // stored, and not registered: only with registration off
        Failed,
        Cancelled,
        NotStarted,  // the batch stopped before its turn
    };
    Q_ENUM(Outcome)

    struct File
    {
        std::shared_ptr<UploadTask> task;  // shared with the task manager and the host
        Outcome outcome = Outcome::Waiting;
        QString reason;          // Failed, Cancelled, NotStarted: why, whole
        QString componentId;     // Registered
        QString registeredName;  // Registered: the name the platform gave
        bool alreadyStored = false;  // the store held the bytes: nothing was posted
        bool posted = false;         // the bytes were sent, at least once
        int callbackAttempts = 0;
        std::uint64_t size = 0;
        bool cancelAsked = false;  // the host cancelled it while it ran
    };

    // The whole batch at one moment. Work is counted in bytes hashed and
    // sent: each file is read once to be hashed and once to be sent, so a
    // file's share is twice its size, less what a stored file never sends.
    struct KADUHOZ_UPLOAD_EXPORT Progress
    {
        int total = 0;
        int waiting = 0, running = 0, registered = 0, uploaded = 0, failed = 0, cancelled = 0, notStarted = 0;
        std::uint64_t totalBytes = 0;       // every file's size
        std::uint64_t hashedBytes = 0;      // hashed so far, of all files
        std::uint64_t sentBytes = 0;        // sent so far, of all files
        std::uint64_t registeredBytes = 0;  // the sizes of the files registered
        double bytesPerSecond = 0;          // hashed and sent, smoothed; 0 before the first measure
        double secondsLeft = -1;            // -1: not known
        bool stalled = false;               // a file runs and no byte moved for 5 s
        bool finished = false;              // every file has its outcome
        // Registered bytes of all bytes (stored ones for a batch that does
        // not register); 1 only when every file is registered.
        double DoneFraction() const;
        bool AllRegistered() const { return total > 0 && registered + uploaded == total; }
    };

    UploadBatch(std::wstring projectId, std::wstring categoryCode, QObject* parent = nullptr);
    ~UploadBatch() override;

    // The switches; each is read when it applies.
    void SetCheckToken(bool on);
    void SetStopOnUnreachable(bool on);
    void SetRegisterFiles(bool on);
    void SetHealStaleStore(bool on);
    // How many more times a callback that cannot have registered the file is
    // made; default 3, with the library's retry pauses (UploadSettings).
    void SetCallbackRetries(int retries);
    // The digest cache's file, read at Start and written when the batch ends;
    // empty (the default): no cache.
    void SetDigestCacheFile(const QString& filePath);
    // DigestCache::SetSafetyWindow of that cache; 10 minutes unless set.
    void SetDigestSafetyWindow(std::chrono::seconds window);

    // Files join in order; those added while the batch runs are done too.
    void AddFiles(const QStringList& paths);
    // Asks the token (if on), then works through the files; returns at once.
    void Start();
    // Safe from any thread. A waiting file ends Cancelled at once, a running
    // one as soon as the library sees it; a callback under way is finished,
    // so nothing is registered unknown. False when the file had ended.
    bool Cancel(int index);
    void CancelAll();

    // Safe from any thread.
    std::vector<File> Files() const;
    File FileAt(int index) const;
    Progress Snapshot() const;
    // Why the batch stopped early (a rejected token, a service gone), with
    // the fix or the count of files not started; empty otherwise.
    QString StopReason() const;
    // One line: "3 of 5 files registered (1.00 GiB of 2.00 GiB); 1 failed, 1 cancelled".
    QString Summary() const;

signals:
    void FileChanged(int index);
    // At most ten a second, and once more when the batch ends.
    void ProgressChanged(const kaduhoz::UploadBatch::Progress& progress);
    void Finished();

private:
    void CheckToken();
    void OnTokenAnswer();
    void RunNext();
    void RunFile(int index);
    // Hands the file's task to the library and waits for its upload to end;
    // `again` for a task the task manager lists already.
    void Upload(int index, bool again = false);
    void AfterUpload(int index);
    void Register(int index);
    void OnCallbackAnswer(int index);
    void EndFile(int index, Outcome outcome, const QString& reason);
    void Stop(const QString& why, Outcome rest);
    void Finish();
    void OnTaskProgress();
    void EmitProgress(bool force);
    void SaveDigests();
    bool CancelAsked(int index) const;

    std::wstring m_projectId;
    std::wstring m_categoryCode;
    bool m_checkToken = true;
    bool m_stopOnUnreachable = true;
    bool m_registerFiles = true;
    bool m_healStaleStore = true;
    int m_callbackRetries = 3;
    QString m_cacheFile;
    std::chrono::seconds m_cacheWindow{600};

    mutable std::mutex m_mutex;  // guards m_files and m_stopReason: other threads read them
    std::vector<File> m_files;
    QString m_stopReason;

    bool m_started = false;
    bool m_busy = false;      // a file is under way (its upload or its callback)
    bool m_stopping = false;
    std::atomic<bool> m_finished{false};  // Snapshot reads it from any thread
    UnreachableService m_services;  // the service the last failed file could not reach
    std::unique_ptr<TokenCheck> m_tokenCheck;  // while the token is asked
    std::unique_ptr<ComponentCallback> m_callback;  // the file's registration under way
    QString m_firstNotFound;  // a stored file's first "object not found", while it is healed
    std::unique_ptr<DigestCache> m_digests;
    std::vector<bool> m_digestFromCache;  // by file: its known digest came from the cache

    // Progress: the batch's thread writes, Snapshot reads under m_rateMutex.
    mutable std::mutex m_rateMutex;
    QElapsedTimer m_clock;
    mutable std::uint64_t m_lastWork = 0;    // at the last Snapshot
    mutable qint64 m_lastWorkMs = 0;         // when a byte last moved
    mutable std::uint64_t m_sampleWork = 0;  // at the last rate sample
    mutable qint64 m_sampleMs = -1;
    mutable double m_rate = 0;
    qint64 m_lastEmitMs = -1000;
    // Children, so they move with the batch to another thread.
    QTimer m_tick{this};
    QTimer m_pendingEmit{this};
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(kaduhoz::UploadBatch::Progress)
