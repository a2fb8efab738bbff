#include "UploadRun.h"

#include "Console.h"
#include "ExitCode.h"
#include "NameCodec.h"
#include "SignalWatch.h"
#include "ToolLogger.h"
#include "WorkerPool.h"
#include "RateShare.h"
#include "WorkerProtocol.h"

#include <HostServices/EnvService.h>
#include <HostServices/TlsHandshakeNote.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/DigestCache.h>
#include <UploadTask/TokenCheck.h>
#include <UploadTask/UnreachableService.h>

#include <QHash>
#include <QStandardPaths>

#include <csignal>

namespace kaduhoz::cli {

namespace {

using Step = FileRecord::Step;

#ifdef _WIN32
constexpr int kBrokenPipe = -1;
#else
constexpr int kBrokenPipe = SIGPIPE;
#endif

// Beyond --timeout, for a worker that finishes its callback after a stop.
constexpr int kStopMarginMs = 5000;

// Past its upload a file is registered whatever comes: a stop waits for it.
bool PastUpload(const FileRecord& record)
{
    return record.step == Step::Uploaded || record.step == Step::AlreadyStored || record.step == Step::Registering;
}

// <the user's cache directory>/kaduhoz-upload/digests
QString DigestCacheFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
           + QStringLiteral("/kaduhoz-upload/digests");
}

QString Text(const QJsonObject& event, const char* key)
{
    return event.value(QLatin1String(key)).toString();
}

// The service a worker names, {"service": "store", "address": ...}, and back:
// the next file's worker asks it.
UnreachableService::Suspect SuspectOf(const QJsonObject& unreachable)
{
    using Kind = UnreachableService::Kind;
    UnreachableService::Suspect suspect;
    if (unreachable.isEmpty())
        return suspect;
    const QString service = Text(unreachable, "service");
    suspect.kind = service == QLatin1String("store")      ? Kind::Store
                   : service == QLatin1String("platform") ? Kind::Platform
                                                          : Kind::Storage;
    suspect.address = suspect.authority = Text(unreachable, "address");
    return suspect;
}

QJsonObject Probe(const UnreachableService::Suspect& suspect)
{
    using Kind = UnreachableService::Kind;
    if (suspect.IsEmpty())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("service"), suspect.kind == Kind::Store      ? QStringLiteral("store")
                                                   : suspect.kind == Kind::Platform ? QStringLiteral("platform")
                                                                                    : QStringLiteral("storage")},
                       {QStringLiteral("address"), suspect.address}};
}

} // namespace

UploadRun::UploadRun(Options options, std::vector<FileRecord> records, Display::Mode mode, QString program)
    : m_options(std::move(options)),
      m_records(std::move(records)),
      m_display(mode, m_records, m_options.table || m_options.verbose),
      m_program(std::move(program))
{
    QHash<QString, int> last;
    for (int i = 0; i < static_cast<int>(m_records.size()); ++i) {
        const auto seen = last.constFind(m_records[i].fileName);
        if (seen != last.constEnd())
            m_records[i].sameNameBefore = seen.value();
        last.insert(m_records[i].fileName, i);
    }
}

UploadRun::~UploadRun() = default;

bool UploadRun::AllDone() const
{
    const Step wanted = m_options.dryRun ? Step::Checked : Step::Registered;
    for (const FileRecord& record : m_records) {
        if (record.step != wanted)
            return false;
    }
    return true;
}

int UploadRun::Verdict() const
{
    if (AllDone())
        return kExitAllDone;
    if (m_tokenRejected)
        return kExitTokenRejected;
    if (!m_workerError.isEmpty())
        return kExitCannotRun;
    int failed = 0;
    for (const FileRecord& record : m_records)
        failed += record.step == Step::Failed ? 1 : 0;
    // A refused certificate is met by every file alike, and may stop the
    // batch as a service gone would.
    if (failed > 0 && m_tlsFailures == failed)
        return kExitTlsRefused;
    if (!m_serviceStop.isEmpty() || (failed > 0 && m_unreachableFailures == failed))
        return kExitServiceUnreachable;
    return kExitFilesFailed;
}

void UploadRun::Exec()
{
    m_clock.start();
    m_signals = std::make_unique<SignalWatch>([this](int signal) { OnSignal(signal); });

    int toDo = 0;
    for (const FileRecord& record : m_records)
        toDo += record.Done() ? 0 : 1;
    m_jobs = qBound(1, m_options.jobs, qMax(1, toDo));
    m_display.Begin(m_jobs, m_clock.elapsed());
    if (toDo == 0 || !CheckToken()) {
        m_display.End(m_clock.elapsed());
        return;
    }

    WorkerPool::Callbacks callbacks;
    callbacks.event = [this](int worker, const QJsonObject& event) { OnEvent(worker, event); };
    callbacks.ended = [this](int worker, int file, const QString& why) { OnEnded(worker, file, why); };
    m_rateShare = std::make_unique<RateShare>(m_options.maxUploadRate, m_jobs);
    Options workerOptions = m_options;
    workerOptions.maxUploadRate = m_rateShare->Initial();
    // Reports nothing would show are not sent: each line is a wake of this
    // process. The rate's share follows each file's posting at once.
    WorkerProtocol::Reports reports;
    reports.progress = m_display.ShowsProgress();
    reports.everyStep = reports.progress || m_rateShare->Active();
    m_pool = std::make_unique<WorkerPool>(
        m_program, WorkerProtocol::Line(WorkerProtocol::SettingsMessage(workerOptions, reports)), callbacks);
    QString error;
    if (!m_pool->Start(m_jobs, &error)) {
        m_workerError = QStringLiteral("cannot start a worker process: %1").arg(error);
        for (FileRecord& record : m_records) {
            if (!record.Done()) {
                record.step = Step::Failed;
                record.error = m_workerError;
            }
        }
        m_display.End(m_clock.elapsed());
        return;
    }

    if (!m_options.noCache) {
        // The cache's entries (a file system it passes over) go where the
        // workers' go: to standard error with --verbose.
        IHozLogger::Install(std::make_shared<ToolLogger>(m_options.verbose, !m_options.token.isEmpty()));
        m_digests = std::make_unique<DigestCache>(DigestCacheFile());
        m_digests->SetSafetyWindow(std::chrono::seconds(m_options.cacheWindowSeconds));
        m_digests->Load();
        if (!m_digests->Usable()) {
            Console::Err(QStringLiteral("kaduhoz-upload: the digest cache %1 is %2\n")
                             .arg(DigestCacheFile(), m_digests->LastWarning()));
        }
    }
    m_signals->Install();
    QObject::connect(&m_tick, &QTimer::timeout, [this] {
        const qint64 now = m_clock.elapsed();
        ExpireNotes(now);
        m_display.Tick(now);
    });
    m_noteTimer.setSingleShot(true);
    QObject::connect(&m_noteTimer, &QTimer::timeout, [this] {
        ExpireNotes(m_clock.elapsed());
        ArmNoteTimer();
    });
    // Nothing redrawn (--quiet, a line per file to a pipe): no timer wakes
    // the command between its workers' lines.
    if (m_display.ShowsLive())
        m_tick.start(100);
    Dispatch();
    if (!m_over)
        m_loop.exec();
    m_tick.stop();
    m_noteTimer.stop();
    // Also after a closed pipe: the display is on the terminal, not on it.
    m_display.End(m_clock.elapsed());
    m_pool.reset();
    m_signals.reset();
    SaveDigests();
}

void UploadRun::ExpireNotes(qint64 nowMs)
{
    for (size_t i = 0; i < m_records.size(); ++i) {
        FileRecord& record = m_records[i];
        if (record.noteEndsMs >= 0 && nowMs >= record.noteEndsMs && !record.Done()) {
            // The retry has begun: "retrying in 0.3 s" would no longer be true.
            record.note.clear();
            record.noteEndsMs = -1;
            Show(i);
        }
    }
}

void UploadRun::ArmNoteTimer()
{
    if (m_tick.isActive())
        return;
    qint64 next = -1;
    for (const FileRecord& record : m_records) {
        if (record.noteEndsMs >= 0 && !record.Done() && (next < 0 || record.noteEndsMs < next))
            next = record.noteEndsMs;
    }
    if (next < 0) {
        m_noteTimer.stop();
        return;
    }
    m_noteTimer.start(static_cast<int>(qBound<qint64>(0, next - m_clock.elapsed(), 24 * 3600 * 1000)));
}

void UploadRun::SaveDigests()
{
    QString error;
    if (m_digests && !m_digests->Save(&error) && !m_outputClosed)
        Console::Err(QStringLiteral("kaduhoz-upload: the digest cache %1 cannot be written: %2\n")
                         .arg(DigestCacheFile(), error));
    m_digests.reset();
}

bool UploadRun::CheckToken()
{
    // The embedded emulator was given the workers' token; --dry-run sends
    // nothing the token guards.
    if (!m_options.checkToken || m_options.dryRun)
        return true;
    // The library's entries of this process go where the workers' go.
    IHozLogger::Install(std::make_shared<ToolLogger>(m_options.verbose, true));
    m_display.Waiting(QStringLiteral("checking the token with %1\u2026")
                          .arg(UrlEncoder::LoggableAddress(m_options.platformUrl, false)));
    // This process's library asks, set up as a worker's is.
    UserService::Get()->SetToken(m_options.token.toStdWString());
    UserService::Get()->SetUserId(m_options.userId.toStdWString());
    EnvService::SetRybStructureEndPoint(m_options.platformUrl.toStdWString());
    UploadSettings::SetPlatformRequestTimeout(std::chrono::seconds(m_options.timeoutSeconds));
    UploadSettings::SetCaCertificatesFile(m_options.caFile.toStdWString());
    ApplyProxyAndRate(m_options);
    TokenCheck check(m_options.projectId.toStdWString());
    QObject::connect(&check, &TokenCheck::Finished, &m_checkWait, &QEventLoop::quit);
    check.Start();
    // A signal ends the wait at once; the request goes with the check.
    m_checkWait.exec();
    m_display.Waiting(QString());
    if (m_signal != 0) {
        // Stopped while it waited: no file was started (OnSignal marked them).
        for (size_t i = 0; i < m_records.size(); ++i)
            Show(i);
        return false;
    }
    // No answer leaves the question to the first file; a service gone for
    // good then stops the batch.
    if (check.Result() != TokenCheck::Verdict::Rejected)
        return true;
    m_tokenRejected = true;
    StopBatch(TokenCheck::Rejection(UrlEncoder::LoggableAddress(m_options.platformUrl, false), check.Status()));
    for (size_t i = 0; i < m_records.size(); ++i)
        Show(i);
    return false;
}

void UploadRun::Dispatch()
{
    if (m_stopping || m_services.Waiting())
        return;  // a probe goes alone: its answer decides whether the batch goes on
    for (int w = 0; w < m_pool->Size(); ++w) {
        if (!m_pool->Alive(w) || m_pool->Current(w) >= 0)
            continue;
        while (m_next < m_records.size() && m_records[m_next].step != Step::Pending)
            ++m_next;
        if (m_next >= m_records.size())
            break;
        FileRecord& record = m_records[m_next];
        // The platform renames the one of two files under a name that it
        // registers second: the later in the list goes once the earlier is
        // done, whatever the number of jobs.
        if (record.sameNameBefore >= 0 && !m_records[static_cast<size_t>(record.sameNameBefore)].Done())
            break;
        record.step = Step::Hashing;
        record.startedMs = m_clock.elapsed();
        WorkerProtocol::FileExtras extras;
        // The cache is kept as text: a name that is not UTF-8 could meet another's entry.
        if (m_digests && NameCodec::IsUtf8(record.absolutePath))
            extras.md5 = m_digests->Lookup(record.absolutePath, &extras.confirmMd5IfStored);
        extras.name = m_options.nameFromPath ? record.fileName : QString();
        // The suspect stays until the probe is answered.
        extras.probe = Probe(m_services.ToAsk());
        m_pool->Give(w, static_cast<int>(m_next), record.absolutePath, extras);
        Show(m_next);
        if (!extras.probe.isEmpty()) {
            m_services.Asking(static_cast<int>(m_next));
            break;
        }
    }
    FinishIfIdle();
}

void UploadRun::StopForService(const QString& service)
{
    const QString why = UnreachableService::Gone(service);
    m_serviceStop = UnreachableService::StopText(why, StopBatch(why));
}

void UploadRun::FinishIfIdle()
{
    for (const FileRecord& record : m_records) {
        if (!record.Done())
            return;
    }
    Quit();
}

void UploadRun::OnEvent(int worker, const QJsonObject& event)
{
    const int i = event.value(QStringLiteral("i")).toInt(-1);
    // A worker speaks only of the file it was given.
    if (i < 0 || i >= static_cast<int>(m_records.size()) || i != m_pool->Current(worker))
        return;
    const size_t index = static_cast<size_t>(i);
    FileRecord& record = m_records[index];
    if (record.Done())
        return;
    const QString name = Text(event, "event");
    const qint64 now = m_clock.elapsed();
    if (event.contains(QStringLiteral("attempts")))
        record.attempts = event.value(QStringLiteral("attempts")).toInt();
    if (event.contains(QStringLiteral("taskState")))
        record.taskState = Text(event, "taskState");

    if (name == QLatin1String("retrying")) {
        // Shown while the pause lasts; then the attempt it announced is under way.
        record.note = Text(event, "text");
        const int attempt = event.value(QStringLiteral("attempt")).toInt();
        if (attempt > 0) {
            record.attempts = attempt;
            record.attemptsAllowed = event.value(QStringLiteral("of")).toInt();
            record.noteEndsMs = now + static_cast<qint64>(event.value(QStringLiteral("pauseMs")).toDouble());
            ArmNoteTimer();
        }
        Show(index);
        return;
    }
    const bool wasRetrying = !record.note.isEmpty();
    record.note.clear();
    record.noteEndsMs = -1;
    if (name == QLatin1String("progress")) {
        if (event.contains(QStringLiteral("hashed")))
            record.bytesHashed = static_cast<std::uint64_t>(event.value(QStringLiteral("hashed")).toDouble());
        else
            record.bytesSent = static_cast<std::uint64_t>(event.value(QStringLiteral("sent")).toDouble());
        m_display.Touch();
        if (wasRetrying)
            Show(index);
        return;
    }
    if (name == QLatin1String("probed")) {
        if (m_services.Answered(i))
            Dispatch();
        return;
    }
    if (name == QLatin1String("hashing")) {
        record.taskId = Text(event, "taskId");
        if (event.contains(QStringLiteral("targetName")))
            record.fileName = Text(event, "targetName");
        if (event.contains(QStringLiteral("size")))
            record.size = static_cast<qint64>(event.value(QStringLiteral("size")).toDouble());
        record.sizeText = Text(event, "sizeText");
        record.step = Step::Hashing;
    } else if (name == QLatin1String("uploading")) {
        record.step = Step::Uploading;
        if (record.postStartedMs < 0)
            record.postStartedMs = now;
    } else if (name == QLatin1String("uploaded")) {
        record.md5 = Text(event, "md5");
        record.objectKey = Text(event, "objectKey");
        record.alreadyStored = event.value(QStringLiteral("alreadyStored")).toBool();
        record.uploaded = !record.alreadyStored;
        record.bytesSent = record.uploaded && record.size > 0 ? static_cast<std::uint64_t>(record.size) : 0;
        record.step = record.alreadyStored ? Step::AlreadyStored : Step::Uploaded;
        if (m_digests)
            m_digests->Learn(record.absolutePath, record.md5);
    } else if (name == QLatin1String("registering")) {
        record.step = Step::Registering;
    } else if (name == QLatin1String("registered")) {
        record.componentId = Text(event, "componentId");
        record.registeredName = Text(event, "name");
        record.remark = Text(event, "remark");
        record.exists = event.value(QStringLiteral("exists")).toBool();
        record.error.clear();
        record.step = Step::Registered;
    } else if (name == QLatin1String("checked")) {
        record.md5 = Text(event, "md5");
        record.objectKey = Text(event, "objectKey");
        record.alreadyStored = event.value(QStringLiteral("alreadyStored")).toBool();
        record.step = Step::Checked;
        if (m_digests)
            m_digests->Learn(record.absolutePath, record.md5);
    } else if (name == QLatin1String("failed")) {
        record.error = Text(event, "error");
        if (event.value(QStringLiteral("uploadFailed")).toBool()) {
            if (m_digests)
                m_digests->Forget(record.absolutePath);
            record.uploadFailed = true;
            record.alreadyStored = false;
        }
        record.step = Step::Failed;
        m_platformUnreachable |= event.value(QStringLiteral("platformUnreachable")).toBool();
        m_storeUnreachable |= event.value(QStringLiteral("storeUnreachable")).toBool();
        if (event.value(QStringLiteral("tokenRejected")).toBool()) {
            m_tokenRejected = true;
            StopBatch(QStringLiteral("the platform rejected the token"));
        }
        const QJsonObject unreachable = event.value(QStringLiteral("unreachable")).toObject();
        if (!TlsHandshakeNote::FindIn(record.error).isEmpty())
            ++m_tlsFailures;
        else if (!unreachable.isEmpty())
            ++m_unreachableFailures;
        const UnreachableService::Suspect suspect = SuspectOf(unreachable);
        if (m_services.FileFailed(i, suspect))
            StopForService(UnreachableService::Name(suspect));
    } else {
        return;
    }
    ShareRate(worker, record.step == Step::Uploading);

    if (record.Done()) {
        record.endedMs = now;
        m_pool->Release(worker);
    }
    Show(index);
    if (record.Done()) {
        if (m_stopping) {
            if (!m_pool->AnyAlive())
                Quit();
        } else {
            Dispatch();
        }
    }
}

void UploadRun::ShareRate(int worker, bool posting)
{
    if (!m_rateShare || !m_rateShare->Active())
        return;
    for (const auto& change : m_rateShare->Update(worker, posting))
        m_pool->Tell(change.first, WorkerProtocol::RateMessage(change.second));
}

void UploadRun::OnEnded(int worker, int file, const QString& why)
{
    ShareRate(worker, false);
    m_services.Abandoned(file);  // its worker is gone: the next file asks in its place
    if (file >= 0 && file < static_cast<int>(m_records.size()) && !m_records[static_cast<size_t>(file)].Done()) {
        FileRecord& record = m_records[static_cast<size_t>(file)];
        if (m_stopping) {
            if (PastUpload(record)) {
                // Its callback was cut (a worker killed after its grace): the
                // platform may hold the component all the same.
                m_display.Message(QStringLiteral("kaduhoz-upload: %1: %2 during its registration: it may have gone "
                                                 "through; check the platform before uploading it again\n")
                                      .arg(Console::Escaped(record.path), why));
            }
            record.step = Step::Interrupted;
            record.error = m_stopReason;
        } else {
            record.step = Step::Failed;
            record.error = why;
        }
        record.endedMs = m_clock.elapsed();
        Show(static_cast<size_t>(file));
    }
    if (!m_pool->AnyAlive()) {
        for (size_t i = 0; i < m_records.size(); ++i) {
            FileRecord& record = m_records[i];
            if (record.Done())
                continue;
            record.step = m_stopping ? Step::Skipped : Step::Failed;
            record.error = m_stopping ? m_stopReason : QStringLiteral("no worker process left");
            Show(i);
        }
        Quit();
        return;
    }
    Dispatch();
}

int UploadRun::StopBatch(const QString& why)
{
    if (m_stopping)
        return 0;
    m_stopping = true;
    m_stopReason = why;
    int notStarted = 0;
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i].step == Step::Pending) {
            m_records[i].step = Step::Skipped;
            m_records[i].error = why;
            ++notStarted;
        }
    }
    // Workers abandon a file under way, but finish a callback under way:
    // one attempt of it, bounded by --timeout, and a margin for the way out.
    if (m_pool) {
        m_pool->Terminate(
            [this](int worker) {
                const int file = m_pool->Current(worker);
                return file >= 0 && PastUpload(m_records[static_cast<size_t>(file)]);
            },
            m_options.timeoutSeconds * 1000 + kStopMarginMs);
    }
    return notStarted;
}

void UploadRun::OnSignal(int signal)
{
    if (signal == kBrokenPipe) {
        // Standard output is gone: nothing more is written there.
        m_outputClosed = true;
    }
    if (m_signal != 0 && signal != kBrokenPipe) {
        // The second request: no waiting for anything.
        m_hardStop = true;
        const QStringList registering = Registering();
        if (!registering.isEmpty()) {
            m_display.Message(QStringLiteral("kaduhoz-upload: stopped during the registration of %1: it may have gone "
                                             "through; check the platform before uploading %2 again\n")
                                  .arg(registering.join(QStringLiteral(", ")),
                                       registering.size() == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        }
        if (m_pool)
            m_pool->Kill();
        for (FileRecord& record : m_records) {
            if (!record.Done())
                record.step = record.step == Step::Pending ? Step::Skipped : Step::Interrupted;
        }
        m_checkWait.quit();
        Quit();
        return;
    }
    if (m_signal != 0)
        return;
    m_signal = signal;
    // A callback under way is waited for; the user learns for which file
    // and how long it may take.
    const QStringList registering = Registering();
    QString waiting;
    if (!registering.isEmpty()) {
        waiting = QStringLiteral("; waiting for the registration of %1 (up to %2 s)")
                      .arg(registering.join(QStringLiteral(", ")))
                      .arg(m_options.timeoutSeconds);
    }
    m_display.Message(QStringLiteral("kaduhoz-upload: %1: stopping; no new file is started, a file still uploading is "
                                    "abandoned, not registered%2%3\n")
                     .arg(QLatin1String(SignalWatch::Name(signal)), waiting,
                          signal != SIGINT ? QString()
                          : registering.isEmpty() ? QStringLiteral(" (Ctrl-C again to stop at once)")
                                                  : QStringLiteral("; Ctrl-C again to stop now")));
    StopBatch(QStringLiteral("the run was interrupted (%1)").arg(QLatin1String(SignalWatch::Name(signal))));
    // The token check waits on nothing that must finish.
    m_checkWait.quit();
    if (!m_pool || !m_pool->AnyAlive())
        Quit();
}

QStringList UploadRun::Registering() const
{
    QStringList names;
    for (const FileRecord& record : m_records) {
        if (PastUpload(record))
            names << Console::Escaped(record.path);
    }
    return names;
}

void UploadRun::Quit()
{
    // Quitting before exec() would be lost: the flag covers that.
    m_over = true;
    m_loop.quit();
}

void UploadRun::Show(size_t index)
{
    if (!m_outputClosed)
        m_display.Update(index);
}

} // namespace kaduhoz::cli
