/*
 * Takes a list of files one at a time through hashing, sending and registration, and reports
 * counts, rate and time left on the way. RunNext picks the first waiting file, RunFile and Upload
 * drive the library inside a blocking call, and AfterUpload reads the task's state and either ends
 * the file or hands it to Register. The registration answer arrives later through the event loop
 * in OnCallbackAnswer; EndFile then queues RunNext for the next file. m_busy keeps a second file
 * from starting meanwhile, and Finish closes the batch when nothing is left to pick. The file list
 * is guarded by m_mutex, which is released before signals are emitted.
 */
#include "UploadBatch.h"

#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/TextFormat.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <ResponseHandlers/UploadPolicy.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/ComponentCallback.h>
#include <UploadTask/DigestCache.h>
#include <UploadTask/TokenCheck.h>
#include <UploadTask/UnreachableService.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace kaduhoz {

namespace {

constexpr qint64 kEmitIntervalMs = 100;   // ten signals a second at most
constexpr qint64 kStallMs = 5000;
constexpr qint64 kRateSampleMs = 250;
constexpr int kMaxProbeMs = 10000;

QString PlatformAddress()
{
    return TextFormat::HostName(QString::fromStdWString(EnvService::GetRybStructureEndPoint()));
}

// The service a failure could not reach, named as the batch's texts name it.
UnreachableService::Suspect SuspectOf(const QString& reason)
{
    UnreachableService::Suspect suspect = UnreachableService::Of(reason);
    // Only the wording changes here; the authority stays as it was, since that is what Reachable
    // connects to. A storage host keeps its authority as its address.
    if (suspect.kind == UnreachableService::Kind::Store)
        suspect.address = TextFormat::HostName(QString::fromStdWString(EnvService::GetStoreServiceEndPoint()));
    else if (suspect.kind == UnreachableService::Kind::Platform)
        suspect.address = PlatformAddress();
    return suspect;
}

// A missing key and a value that is not a string both read as empty text, so both give the
// fallback.
QString JsonText(const QJsonObject& object, const char* key, const std::wstring& fallback = {})
{
    const QString text = object.value(QLatin1String(key)).toString();
    return text.isEmpty() ? QString::fromStdWString(fallback) : text;
}

} // namespace

double UploadBatch::Progress::DoneFraction() const
{
    if (AllRegistered())
        return 1.0;
    // Bytes decide when there are any; a batch of empty files goes by count, so 1 of 3 gives
    // 0.333; a batch without files gives 0. With 999,999 of 1,000,000 bytes registered the cap
    // below returns 0.999.
    const double done = totalBytes > 0 ? static_cast<double>(registeredBytes) / static_cast<double>(totalBytes)
                        : total > 0    ? static_cast<double>(registered + uploaded) / total
                                       : 0.0;
    // Short of every file, never 100 %.
    return std::min(done, 0.999);
}

UploadBatch::UploadBatch(std::wstring projectId, std::wstring categoryCode, QObject* parent)
    : QObject(parent), m_projectId(std::move(projectId)), m_categoryCode(std::move(categoryCode))
{
    qRegisterMetaType<Progress>("kaduhoz::UploadBatch::Progress");
    // EmitProgress and Finish measure their intervals on this clock, and Snapshot its rate and
    // stall times, so it must run before any of them is called.
    m_clock.start();
    m_tick.setInterval(static_cast<int>(kEmitIntervalMs));
    connect(&m_tick, &QTimer::timeout, this, [this] { EmitProgress(false); });
    m_pendingEmit.setSingleShot(true);
    connect(&m_pendingEmit, &QTimer::timeout, this, [this] { EmitProgress(true); });
}

UploadBatch::~UploadBatch()
{
    // Whatever still runs in the library stops; nothing more is registered.
    CancelAll();
    // Does nothing when Finish has saved already; it matters for a batch destroyed before its end,
    // whose learnt digests would be lost.
    SaveDigests();
}

void UploadBatch::SetCheckToken(bool on) { m_checkToken = on; }
void UploadBatch::SetStopOnUnreachable(bool on) { m_stopOnUnreachable = on; }
void UploadBatch::SetRegisterFiles(bool on) { m_registerFiles = on; }
void UploadBatch::SetHealStaleStore(bool on) { m_healStaleStore = on; }
// Held within 0 to 100: -1 becomes 0 and 250 becomes 100.
void UploadBatch::SetCallbackRetries(int retries) { m_callbackRetries = qBound(0, retries, 100); }
// Start reads the file and the window once, when it makes the cache, so both must be set before
// it.
void UploadBatch::SetDigestCacheFile(const QString& filePath) { m_cacheFile = filePath; }
void UploadBatch::SetDigestSafetyWindow(std::chrono::seconds window) { m_cacheWindow = window; }

void UploadBatch::AddFiles(const QStringList& paths)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString& path : paths) {
            File file;
            file.task = std::make_shared<UploadTask>(m_projectId, m_categoryCode, path.toStdWString(), nullptr);
            // A negative size is raised to 0 first, because converting a negative double to an
            // unsigned integer is undefined.
            file.size = static_cast<std::uint64_t>(std::max(0.0, file.task->FileSize()));
            m_files.push_back(std::move(file));
        }
        // Runs parallel to m_files by index, so it must grow with it; the flags of earlier files
        // are kept.
        m_digestFromCache.resize(m_files.size(), false);
    }
    if (m_finished && !paths.isEmpty()) {
        // More work for a batch that had ended: it goes on, unless it stopped.
        m_finished = false;
        // A stopped batch stays stopped: the new files are marked as not started, with the stop's
        // whole text as their reason, and the batch finishes again without running them.
        if (m_stopping) {
            Stop(m_stopReason, Outcome::NotStarted);
            Finish();
            return;
        }
        m_tick.start();
    }
    // Harmless while a file runs, as RunNext returns when busy. Before Start nothing is queued;
    // Start does that itself.
    if (m_started && !m_stopping)
        QMetaObject::invokeMethod(this, &UploadBatch::RunNext, Qt::QueuedConnection);
}

void UploadBatch::Start()
{
    if (m_started)
        return;
    m_started = true;
    UploadAgent::Start();
    UploadTaskManager::Get();
    if (!m_cacheFile.isEmpty()) {
        m_digests = std::make_unique<DigestCache>(m_cacheFile);
        m_digests->SetSafetyWindow(m_cacheWindow);
        m_digests->Load();
    }
    m_tick.start();
    if (m_checkToken)
        CheckToken();
    else
        QMetaObject::invokeMethod(this, &UploadBatch::RunNext, Qt::QueuedConnection);
}

void UploadBatch::CheckToken()
{
    m_tokenCheck = std::make_unique<TokenCheck>(m_projectId);
    // Holds back a RunNext that AddFiles may queue while the answer is awaited, so no file is read
    // before the verdict.
    m_busy = true;
    connect(m_tokenCheck.get(), &TokenCheck::Finished, this, &UploadBatch::OnTokenAnswer);
    m_tokenCheck->Start();
}

void UploadBatch::OnTokenAnswer()
{
    // Inside the check's own emission: it goes from the event loop.
    TokenCheck* check = m_tokenCheck.release();
    check->deleteLater();
    // Must be cleared before the calls below, as both Finish and RunNext return at once while it
    // is set. The check can still be read here, since its deletion waits for the event loop.
    m_busy = false;
    if (check->Result() == TokenCheck::Verdict::Rejected) {
        Stop(TokenCheck::RejectionWithFix(PlatformAddress(), check->Status()), Outcome::NotStarted);
        Finish();
        return;
    }
    // Any other answer, or none: the files meet the same and say why.
    RunNext();
}

void UploadBatch::RunNext()
{
    if (m_busy || m_finished)
        return;
    int next = -1;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Once the batch is stopping no file is picked, so the call falls through to Finish.
        if (!m_stopping) {
            for (size_t i = 0; i < m_files.size(); ++i) {
                if (m_files[i].outcome == Outcome::Waiting) {
                    next = static_cast<int>(i);
                    break;
                }
            }
        }
    }
    if (next < 0) {
        Finish();
        return;
    }
    const UnreachableService::Suspect suspect = m_services.ToAsk();
    if (!suspect.IsEmpty()) {
        // The file before could not connect: the service is asked alone
        // before another file is read for nothing.
        m_services.Asking(next);
        // The shorter of the request time-out and 10 s: 30 s gives 10,000 ms, 4 s gives 4,000 ms.
        // The probe blocks this thread, and the cap bounds how long.
        const int limit = static_cast<int>(std::min<long long>(UploadSettings::PlatformRequestTimeout().count(), kMaxProbeMs));
        if (m_stopOnUnreachable && !UnreachableService::Reachable(suspect, limit)) {
            Stop(UnreachableService::Gone(UnreachableService::Name(suspect)), Outcome::NotStarted);
            Finish();
            return;
        }
        // Clears the suspect, also when stopping is switched off and no probe was made. Another
        // failure has to name a service before one is asked again.
        m_services.Answered(next);
    }
    RunFile(next);
}

void UploadBatch::RunFile(int index)
{
    std::shared_ptr<UploadTask> task;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        File& file = m_files[static_cast<size_t>(index)];
        // Set under the lock, so that a Cancel from now on finds the file running and leaves a
        // request in cancelAsked instead of ending it here.
        file.outcome = Outcome::Running;
        task = file.task;
    }
    m_busy = true;
    // Belongs to one file's second upload; left over, it would be passed to the callback of a
    // different file.
    m_firstNotFound.clear();
    if (m_digests) {
        bool young = false;
        const QString md5 = m_digests->Lookup(QString::fromStdWString(task->FilePath()), &young);
        task->SetKnownMd5(md5.toStdWString());
        // A stamp this young may hide a write it did not see: the bytes are
        // hashed after all before the store's "stored" is believed.
        task->SetConfirmKnownMd5IfStored(young);
        // Remembered so that AfterUpload can drop the cached digest when the upload fails.
        m_digestFromCache[static_cast<size_t>(index)] = !md5.isEmpty();
    }
    emit FileChanged(index);
    Upload(index);
    AfterUpload(index);
}

// Blocks until the library is done with the file; the caller reads the result from the task's
// state. The second pass, asked for by OnCallbackAnswer, sets `again`.
void UploadBatch::Upload(int index, bool again)
{
    const std::shared_ptr<UploadTask> task = FileAt(index).task;
    // Progress of the hash and the send reaches the batch inside the library's call.
    const QMetaObject::Connection progress =
        connect(task.get(), &UploadTask::OnProgressChanged, this, [this] { OnTaskProgress(); }, Qt::DirectConnection);
    // The worker hashes on this thread: the handler runs here, inside the call.
    task->SetHashProgressHandler([this](std::uint64_t) { OnTaskProgress(); });
    if (again) {
        // Listed with the task manager already: straight to a worker, so
        // the host's list and counts hold it once.
        UploadWorkerManager::Get()->DispatchWorker(task);
    } else {
        UploadTaskManager::Get()->AddTasks({task});
    }
    // The task is shared with the library and with the copies Files hands out, so it can outlive
    // this call and the batch. The handler captures `this` and must not stay behind in it, nor may
    // the connection.
    task->SetHashProgressHandler(nullptr);
    disconnect(progress);
}

void UploadBatch::AfterUpload(int index)
{
    const size_t at = static_cast<size_t>(index);
    const std::shared_ptr<UploadTask> task = FileAt(index).task;
    const QString path = QString::fromStdWString(task->FilePath());
    if (task->State() == UploadTask::Failed) {
        const QString reason = QString::fromStdWString(task->FailureReason());
        // Cancelling is tested first, so that a file stopped on request is not counted as failed,
        // drops no digest and raises no suspicion against a service.
        if (task->IsCancelled() || CancelAsked(index)) {
            EndFile(index, Outcome::Cancelled, QStringLiteral("cancelled"));
            return;
        }
        // A digest from the cache that the send disproved is wrong for good.
        if (m_digests && m_digestFromCache[at])
            m_digests->Forget(path);
        // The return value is not needed: RunNext has already settled any earlier question by its
        // own probe. What counts is the suspect left for the next file.
        m_services.FileFailed(index, SuspectOf(reason));
        EndFile(index, Outcome::Failed, reason.isEmpty() ? QStringLiteral("the upload failed") : reason);
        return;
    }
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    if (body.isEmpty()) {
        EndFile(index, Outcome::Failed, QStringLiteral("the library did not take the file up"));
        return;
    }
    // A task still in the Uploading state after the call is one whose bytes were sent; any other
    // state that is not Failed means the store had them.
    const bool stored = task->State() != UploadTask::Uploading;
    if (CancelAsked(index)) {
        EndFile(index, Outcome::Cancelled, QStringLiteral("cancelled before it was registered"));
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        File& file = m_files[at];
        // A pass that skipped the store lookup never counts as already stored. `posted` stays true
        // once set, so it still tells of a send after a later pass.
        file.alreadyStored = stored && !task->SkipStoreLookup();
        file.posted = file.posted || !stored;
    }
    // Learnt before registration, so the digest is kept even when the platform turns the file down
    // afterwards.
    if (m_digests)
        m_digests->Learn(path, JsonText(body, "md5"));
    if (!m_registerFiles) {
        EndFile(index, Outcome::Uploaded, QString());
        return;
    }
    Register(index);
}

// Starts the registration and returns; the file stays running, and m_busy set, until
// OnCallbackAnswer. When the batch is stopping and the file is also cancelled, the stop decides
// the outcome.
void UploadBatch::Register(int index)
{
    const File file = FileAt(index);
    const std::shared_ptr<UploadTask>& task = file.task;
    if (m_stopping || CancelAsked(index)) {
        // Nothing has been registered.
        EndFile(index, m_stopping ? Outcome::NotStarted : Outcome::Cancelled,
                m_stopping ? m_stopReason : QStringLiteral("cancelled before it was registered"));
        return;
    }
    m_callback = std::make_unique<ComponentCallback>(ComponentCallback::EntityOf(*task));
    ComponentCallback* callback = m_callback.get();
    callback->SetRetries(m_callbackRetries);
    // Reads the flags at the time it is asked, so a stop or cancel that comes after Start of the
    // callback still counts.
    callback->SetGate([this, index] { return !m_stopping && !CancelAsked(index); });
    // Only a file the store claimed to have already gets its object key passed on; one sent in
    // this run does not.
    if (file.alreadyStored && m_healStaleStore) {
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
        callback->SetStoredAs(JsonText(body, "objectKey"));
    }
    callback->SetEarlierNotFound(m_firstNotFound);
    // The count belongs to the file and is not reset, so the attempts of a second registration add
    // to those of the first.
    connect(callback, &ComponentCallback::AttemptStarting, this, [this, index] {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_files[static_cast<size_t>(index)].callbackAttempts;
    });
    // Queued, because OnCallbackAnswer destroys the callback, which must not happen inside its own
    // emission.
    connect(callback, &ComponentCallback::Finished, this, [this, index] { OnCallbackAnswer(index); },
            Qt::QueuedConnection);
    callback->Start();
}

void UploadBatch::OnCallbackAnswer(int index)
{
    // Taken out of the member first: the PostAgain path below reaches Register, which puts a new
    // callback there. The old one, and the `answer` reference into it, live until this method
    // returns.
    const std::unique_ptr<ComponentCallback> callback = std::move(m_callback);
    if (!callback)
        return;
    const std::shared_ptr<UploadTask> task = FileAt(index).task;
    const ComponentCallback::Answer& answer = callback->Last();
    switch (callback->Result()) {
    case ComponentCallback::Ending::Registered:
        task->SetResult(answer.result);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            File& entry = m_files[static_cast<size_t>(index)];
            entry.componentId = QString::fromStdWString(answer.result->componentId);
            entry.registeredName = QString::fromStdWString(answer.result->name);
        }
        EndFile(index, Outcome::Registered, QString());
        return;
    case ComponentCallback::Ending::Stopped:
        // In a pause between two attempts: nothing has been registered.
        EndFile(index, m_stopping ? Outcome::NotStarted : Outcome::Cancelled,
                m_stopping ? m_stopReason : QStringLiteral("cancelled before it was registered"));
        return;
    case ComponentCallback::Ending::PostAgain:
        if (!CancelAsked(index)) {
            m_firstNotFound = callback->Reason();
            const QJsonObject body =
                QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
            // The store's claim to have the file did not hold, so the lookup is skipped and the
            // bytes are sent whatever it says. The digest from the body spares hashing them again.
            // With the lookup skipped, alreadyStored comes out false, and the second Register
            // passes no object key.
            task->SetSkipStoreLookup(true);
            task->SetKnownMd5(JsonText(body, "md5").toStdWString());
            Upload(index, true);
            AfterUpload(index);
            return;
        }
        EndFile(index, Outcome::Failed, answer.reason);
        return;
    case ComponentCallback::Ending::Failed:
        break;
    }
    task->SetResult(nullptr);
    const QString reason = callback->Reason();
    // EndFile only queues RunNext, so the stop or the suspect set below is in place before the
    // next file is chosen.
    EndFile(index, Outcome::Failed, reason);
    // A rejected token would meet each remaining file the same way, so the rest is not tried.
    if (answer.TokenRejected())
        Stop(reason, Outcome::NotStarted);
    else if (answer.Refused())
        m_services.FileFailed(index, SuspectOf(reason));
}

// Ends the running file by any outcome. The signal goes out after the lock is released, as a slot
// may call Files, which takes the same non-recursive mutex. Queuing RunNext keeps a long list from
// nesting one file's calls inside another's.
void UploadBatch::EndFile(int index, Outcome outcome, const QString& reason)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        File& file = m_files[static_cast<size_t>(index)];
        file.outcome = outcome;
        file.reason = reason;
    }
    m_busy = false;
    emit FileChanged(index);
    EmitProgress(false);
    QMetaObject::invokeMethod(this, &UploadBatch::RunNext, Qt::QueuedConnection);
}

// Changes waiting files only; a running one goes on to its own end. Each changed file gets the
// short `why`, while the batch's text adds the count, such as "...: stopping; 38 files not
// started". A second stop keeps the first text.
void UploadBatch::Stop(const QString& why, Outcome rest)
{
    std::vector<int> changed;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].outcome == Outcome::Waiting) {
                m_files[i].outcome = rest;
                m_files[i].reason = why;
                changed.push_back(static_cast<int>(i));
            }
        }
        if (!m_stopping)
            m_stopReason = UnreachableService::StopText(why, static_cast<int>(changed.size()));
    }
    m_stopping = true;
    for (const int index : changed)
        emit FileChanged(index);
}

void UploadBatch::Finish()
{
    // Emits once per ending. With a file or the token check still under way it does nothing; their
    // end leads back here.
    if (m_finished || m_busy)
        return;
    m_finished = true;
    m_tick.stop();
    SaveDigests();
    // The last picture, within the rate like any other.
    const qint64 since = m_clock.elapsed() - m_lastEmitMs;
    // Progress comes before Finished, so a host has the final counts when the end is announced. If
    // the previous signal went out 40 ms ago, both wait another 60 ms.
    const auto last = [this] {
        m_pendingEmit.stop();
        m_lastEmitMs = m_clock.elapsed();
        emit ProgressChanged(Snapshot());
        emit Finished();
    };
    if (since >= kEmitIntervalMs)
        last();
    else
        QTimer::singleShot(static_cast<int>(kEmitIntervalMs - since), this, last);
}

// A waiting file ends here at once; a running one is only marked, and the steps in AfterUpload,
// Register and the callback's gate act on the mark. False for an unknown index or a file that has
// ended.
bool UploadBatch::Cancel(int index)
{
    std::shared_ptr<UploadTask> task;
    bool ended = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (index < 0 || static_cast<size_t>(index) >= m_files.size())
            return false;
        File& file = m_files[static_cast<size_t>(index)];
        if (file.outcome == Outcome::Waiting) {
            file.outcome = Outcome::Cancelled;
            file.reason = QStringLiteral("cancelled");
            ended = true;
        } else if (file.outcome == Outcome::Running) {
            file.cancelAsked = true;
        } else {
            return false;
        }
        task = file.task;
    }
    // A running task stops in the library; one in its callback is finished.
    task->Cancel();
    if (ended) {
        // Queued to the batch's own thread, whichever thread cancels. RunNext is needed because
        // the cancelled file may have been the last one waiting, and without it the batch would
        // not finish. Calls posted from the destructor are dropped with the object.
        QMetaObject::invokeMethod(this, [this, index] {
            emit FileChanged(index);
            EmitProgress(false);
            if (m_started && !m_busy)
                RunNext();
        }, Qt::QueuedConnection);
    }
    return true;
}

// The lock is released before the loop, since Cancel takes it itself. Files added after the count
// was read are not touched.
void UploadBatch::CancelAll()
{
    int count = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        count = static_cast<int>(m_files.size());
    }
    for (int i = 0; i < count; ++i)
        Cancel(i);
}

// A copy, whose outcomes stay as they were at the call; the task pointers in it are shared and go
// on changing.
std::vector<UploadBatch::File> UploadBatch::Files() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
}

UploadBatch::File UploadBatch::FileAt(int index) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // An index out of range gives a default File rather than an error.
    return index >= 0 && static_cast<size_t>(index) < m_files.size() ? m_files[static_cast<size_t>(index)] : File();
}

QString UploadBatch::StopReason() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopReason;
}

UploadBatch::Progress UploadBatch::Snapshot() const
{
    Progress progress;
    // Work is counted twice per file, once for the hash and once for the send, so it can be set
    // against `remaining`, which counts the same way.
    std::uint64_t work = 0;       // bytes hashed and sent, all files
    std::uint64_t remaining = 0;  // of the files not ended
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        progress.total = static_cast<int>(m_files.size());
        for (const File& file : m_files) {
            // Capped at the size noted when the file was added, so that a file that has grown
            // since cannot push the sums past the total.
            const std::uint64_t hashed = std::min(file.task->BytesHashed(), file.size);
            const std::uint64_t sent = std::min(file.task->BytesSent(), file.size);
            progress.totalBytes += file.size;
            progress.hashedBytes += hashed;
            progress.sentBytes += sent;
            work += hashed + sent;
            switch (file.outcome) {
            case Outcome::Waiting: ++progress.waiting; remaining += 2 * file.size; break;
            // A 100-byte file to be sent, with all 100 bytes hashed and 30 sent, leaves 200 - 130
            // = 70; one still waiting counts 200.
            case Outcome::Running:
                ++progress.running;
                // A stored file sends nothing: only its hash is left.
                remaining += (file.alreadyStored ? file.size : 2 * file.size) - std::min(hashed + sent, 2 * file.size);
                break;
            case Outcome::Registered: ++progress.registered; progress.registeredBytes += file.size; break;
            case Outcome::Uploaded: ++progress.uploaded; progress.registeredBytes += file.size; break;
            case Outcome::Failed: ++progress.failed; break;
            case Outcome::Cancelled: ++progress.cancelled; break;
            case Outcome::NotStarted: ++progress.notStarted; break;
            }
        }
    }
    progress.finished = m_finished;

    // Each call moves the rate samples on, whoever makes it, so they need a lock although the
    // method is const. It is taken after m_mutex is released; the two are not held together.
    const std::lock_guard<std::mutex> lock(m_rateMutex);
    const qint64 now = m_clock.elapsed();
    // Notes when work last moved. Without a running file the time is kept current, so an idle
    // stretch is not taken for a stall when the next file begins.
    if (progress.running == 0 || work > m_lastWork)
        m_lastWorkMs = now;
    if (progress.running == 0 || m_sampleMs < 0 || work < m_sampleWork) {
        // Measured only while a file runs; a file run again counts from 0.
        m_sampleWork = work;
        m_sampleMs = now;
    } else if (now - m_sampleMs >= kRateSampleMs) {
        // 500,000 bytes in 250 ms make 2,000,000 a second; with a former rate of 1,000,000 the
        // smoothed one is 700,000 + 600,000 = 1,300,000. The first sample is taken as it is.
        const double instant =
            static_cast<double>(work - m_sampleWork) * 1000.0 / static_cast<double>(now - m_sampleMs);
        m_rate = m_rate <= 0 ? instant : 0.7 * m_rate + 0.3 * instant;
        m_sampleWork = work;
        m_sampleMs = now;
    }
    m_lastWork = work;
    progress.stalled = progress.running > 0 && now - m_lastWorkMs >= kStallMs;
    // Forgetting the rate makes the time left unknown during a stall and lets the next sample
    // start afresh, instead of being averaged with the old speed.
    if (progress.stalled)
        m_rate = 0;
    progress.bytesPerSecond = m_rate;
    // -1 means unknown: work remains but there is no rate yet.
    progress.secondsLeft = m_rate > 0 ? static_cast<double>(remaining) / m_rate : (remaining == 0 ? 0 : -1);
    return progress;
}

QString UploadBatch::Summary() const
{
    // One snapshot serves the whole text, so its counts agree with each other. Three of four files
    // done and one failed reads "3 of 4 files registered (... of ...); 1 failed"; counts of zero
    // are left out.
    const Progress p = Snapshot();
    QString text = QStringLiteral("%1 of %2 %3 %4 (%5 of %6)")
                       .arg(p.registered + p.uploaded)
                       .arg(p.total)
                       .arg(p.total == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                       .arg(m_registerFiles ? QStringLiteral("registered") : QStringLiteral("stored"))
                       .arg(TextFormat::Bytes(p.registeredBytes), TextFormat::Bytes(p.totalBytes));
    QStringList rest;
    if (p.failed > 0)
        rest << QStringLiteral("%1 failed").arg(p.failed);
    if (p.cancelled > 0)
        rest << QStringLiteral("%1 cancelled").arg(p.cancelled);
    if (p.notStarted > 0)
        rest << QStringLiteral("%1 not started").arg(p.notStarted);
    if (p.running + p.waiting > 0)
        rest << QStringLiteral("%1 to go").arg(p.running + p.waiting);
    if (!rest.isEmpty())
        text += QStringLiteral("; ") + rest.join(QStringLiteral(", "));
    return text;
}

void UploadBatch::OnTaskProgress()
{
    EmitProgress(false);
}

void UploadBatch::EmitProgress(bool force)
{
    const qint64 now = m_clock.elapsed();
    // An unforced call that comes too early is dropped, not delayed: with a signal at 1,000 ms,
    // one at 1,050 ms emits nothing, and a later tick brings the newer numbers. The time is noted
    // before emitting, so a slot that leads back here does not emit again at once.
    if (now - m_lastEmitMs >= kEmitIntervalMs) {
        m_pendingEmit.stop();
        m_lastEmitMs = now;
        emit ProgressChanged(Snapshot());
    } else if (force && !m_pendingEmit.isActive()) {
        m_pendingEmit.start(static_cast<int>(kEmitIntervalMs - (now - m_lastEmitMs)));
    }
}

void UploadBatch::SaveDigests()
{
    if (!m_digests)
        return;
    QString error;
    if (!m_digests->Save(&error))
        IHozLogger::Get()->LogWarn(HozLogObject{QStringLiteral("the digest cache was not written, the old one is kept: "),
                                                error});
    // Dropping the cache makes a second call do nothing, as when the destructor follows Finish.
    // Only Start creates one, so files added after the batch ended run without it.
    m_digests.reset();
}

bool UploadBatch::CancelAsked(int index) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The index is not checked, so it must be that of a listed file. Files are only appended,
    // which keeps an index valid for a callback that answers later.
    return m_files[static_cast<size_t>(index)].cancelAsked;
}

} // namespace kaduhoz
