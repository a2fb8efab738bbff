#include "UploadRun.h"

#include "Console.h"
#include "SignalWatch.h"
#include "WorkerPool.h"
#include "WorkerProtocol.h"

#include <csignal>

namespace kaduhoz::cli {

namespace {

using Step = FileRecord::Step;

#ifdef _WIN32
constexpr int kBrokenPipe = -1;
#else
constexpr int kBrokenPipe = SIGPIPE;
#endif

QString Text(const QJsonObject& event, const char* key)
{
    return event.value(QLatin1String(key)).toString();
}

} // namespace

UploadRun::UploadRun(Options options, std::vector<FileRecord> records, Display::Mode mode, QString program)
    : m_options(std::move(options)),
      m_records(std::move(records)),
      m_display(mode, m_records),
      m_program(std::move(program))
{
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

void UploadRun::Exec()
{
    m_clock.start();
    m_signals = std::make_unique<SignalWatch>([this](int signal) { OnSignal(signal); });

    int toDo = 0;
    for (const FileRecord& record : m_records)
        toDo += record.Done() ? 0 : 1;
    m_jobs = qBound(1, m_options.jobs, qMax(1, toDo));
    m_display.Begin(m_jobs, m_clock.elapsed());
    if (toDo == 0) {
        m_display.End(m_clock.elapsed());
        return;
    }

    WorkerPool::Callbacks callbacks;
    callbacks.event = [this](int worker, const QJsonObject& event) { OnEvent(worker, event); };
    callbacks.ended = [this](int worker, int file, const QString& why) { OnEnded(worker, file, why); };
    m_pool = std::make_unique<WorkerPool>(m_program, WorkerProtocol::Line(WorkerProtocol::SettingsMessage(m_options)),
                                          callbacks);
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

    m_signals->Install();
    QObject::connect(&m_tick, &QTimer::timeout, [this] { m_display.Tick(m_clock.elapsed()); });
    m_tick.start(100);
    Dispatch();
    if (!m_over)
        m_loop.exec();
    m_tick.stop();
    if (!m_hardStop && !m_outputClosed)
        m_display.End(m_clock.elapsed());
    m_pool.reset();
    m_signals.reset();
}

void UploadRun::Dispatch()
{
    if (m_stopping)
        return;
    const int limit = m_oneSucceeded ? m_jobs : 1;
    int active = 0;
    for (int w = 0; w < m_pool->Size(); ++w)
        active += m_pool->Current(w) >= 0 ? 1 : 0;
    for (int w = 0; w < m_pool->Size() && active < limit; ++w) {
        if (!m_pool->Alive(w) || m_pool->Current(w) >= 0)
            continue;
        while (m_next < m_records.size() && m_records[m_next].step != Step::Pending)
            ++m_next;
        if (m_next >= m_records.size())
            break;
        FileRecord& record = m_records[m_next];
        record.step = Step::Hashing;
        record.startedMs = m_clock.elapsed();
        m_pool->Give(w, static_cast<int>(m_next), record.absolutePath,
                     m_options.nameFromPath ? record.fileName : QString());
        Show(m_next);
        ++active;
    }
    FinishIfIdle();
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

    if (name == QLatin1String("progress")) {
        if (event.contains(QStringLiteral("hashed")))
            record.bytesHashed = static_cast<std::uint64_t>(event.value(QStringLiteral("hashed")).toDouble());
        else
            record.bytesSent = static_cast<std::uint64_t>(event.value(QStringLiteral("sent")).toDouble());
        m_display.Touch();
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
    } else if (name == QLatin1String("failed")) {
        record.error = Text(event, "error");
        if (event.value(QStringLiteral("uploadFailed")).toBool()) {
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
    } else {
        return;
    }

    if (record.Done()) {
        record.endedMs = now;
        m_pool->Release(worker);
        if (record.step == Step::Registered || record.step == Step::Checked)
            m_oneSucceeded = true;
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

void UploadRun::OnEnded(int, int file, const QString& why)
{
    if (file >= 0 && file < static_cast<int>(m_records.size()) && !m_records[static_cast<size_t>(file)].Done()) {
        FileRecord& record = m_records[static_cast<size_t>(file)];
        if (m_stopping) {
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

void UploadRun::StopBatch(const QString& why)
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_stopReason = why;
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i].step == Step::Pending) {
            m_records[i].step = Step::Skipped;
            m_records[i].error = why;
        }
    }
    // Workers abandon a file under way, but finish a callback under way.
    if (m_pool)
        m_pool->Terminate();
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
        if (m_pool)
            m_pool->Kill();
        for (FileRecord& record : m_records) {
            if (!record.Done())
                record.step = record.step == Step::Pending ? Step::Skipped : Step::Interrupted;
        }
        Quit();
        return;
    }
    if (m_signal != 0)
        return;
    m_signal = signal;
    m_display.Message(QStringLiteral("kaduhoz-upload: %1: stopping; no new file is started, a file still uploading is "
                                    "abandoned, not registered%2\n")
                     .arg(QLatin1String(SignalWatch::Name(signal)),
                          signal == SIGINT ? QStringLiteral(" (Ctrl-C again to stop at once)") : QString()));
    StopBatch(QStringLiteral("the run was interrupted (%1)").arg(QLatin1String(SignalWatch::Name(signal))));
    if (!m_pool || !m_pool->AnyAlive())
        Quit();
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
