/*
 * Runs a fixed set of child processes and exchanges newline-ended messages with them over their
 * standard input and output. Start launches them and sends each the settings line; Give then hands
 * a worker one file, and Read turns its output into event callbacks until Release marks it free. A
 * worker is known throughout by its index in m_workers, which the signal handlers capture too.
 * Each end of a started worker, whether by itself, by Terminate or by a kill, comes back through
 * Finished, which reports the file it still held.
 */
#include "WorkerPool.h"

#include "WorkerProtocol.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

namespace kaduhoz::cli {

// The addresses may carry a user and a password; a worker is given both in
// its settings, never through what it would pass on to anything it starts.
const char* const WorkerPool::kSecretVariables[] = {"KADUHOZ_TOKEN", "KADUHOZ_S3_SECRET_KEY", "KADUHOZ_PLATFORM_URL",
                                                    "KADUHOZ_STORE_URL", "KADUHOZ_DEVSERVER_SECRET"};

WorkerPool::WorkerPool(QString program, QByteArray settingsLine, Callbacks callbacks)
    : m_program(std::move(program)), m_settingsLine(std::move(settingsLine)), m_callbacks(std::move(callbacks))
{
}

WorkerPool::~WorkerPool()
{
    for (Worker& worker : m_workers) {
        if (!worker.process)
            continue;
        // Killing and waiting would otherwise emit signals whose handlers call back into this pool
        // while it is being destroyed.
        worker.process->disconnect();
        if (worker.process->state() != QProcess::NotRunning) {
            worker.process->kill();
            worker.process->waitForFinished(5000);
        }
    }
}

bool WorkerPool::Start(int count, QString* error)
{
    m_workers.resize(static_cast<size_t>(count));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : kSecretVariables)
        environment.remove(QString::fromLatin1(name));
    int started = 0;
    for (int i = 0; i < count; ++i) {
        Worker& worker = m_workers[static_cast<size_t>(i)];
        worker.process = std::make_unique<QProcess>();
        QProcess* process = worker.process.get();
        process->setProgram(m_program);
        process->setArguments({QStringLiteral("--worker")});
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(process, &QProcess::readyReadStandardOutput, [this, i] { Read(i); });
        QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [this, i](int code, QProcess::ExitStatus status) {
                             // A fault set by this side goes first: a killed process also counts
                             // as a crash exit, which would hide the real reason.
                             const QString& fault = m_workers[static_cast<size_t>(i)].fault;
                             Finished(i, !fault.isEmpty() ? fault
                                         : status == QProcess::CrashExit
                                             ? QStringLiteral("the worker process crashed")
                                             : QStringLiteral("the worker process ended (exit status %1)").arg(code));
                         });
        process->start();
        if (!process->waitForStarted()) {
            if (error)
                *error = process->errorString();
            // The slot stays in place with alive false, so the indices of the other workers do not
            // shift. If 1 of 4 fails to start, Size() is still 4 and Start returns true.
            continue;
        }
        worker.alive = true;
        process->write(m_settingsLine);
        // Written now rather than from the event loop: Qt's first write to a
        // child sets SIGPIPE to be ignored, and the caller puts its own
        // handler back after this.
        process->waitForBytesWritten(5000);
        ++started;
    }
    return started > 0;
}

bool WorkerPool::Alive(int worker) const
{
    return m_workers[static_cast<size_t>(worker)].alive;
}

int WorkerPool::Current(int worker) const
{
    return m_workers[static_cast<size_t>(worker)].current;
}

void WorkerPool::Give(int worker, int file, const QString& absolutePath, const WorkerProtocol::FileExtras& extras)
{
    Worker& w = m_workers[static_cast<size_t>(worker)];
    // The worker must be alive and free: unlike Tell, this does not check, and it overwrites the
    // file recorded before.
    w.current = file;
    w.process->write(WorkerProtocol::Line(WorkerProtocol::FileMessage(file, absolutePath, extras)));
}

void WorkerPool::Tell(int worker, const QJsonObject& message)
{
    Worker& w = m_workers[static_cast<size_t>(worker)];
    if (w.alive)
        w.process->write(WorkerProtocol::Line(message));
}

void WorkerPool::Release(int worker)
{
    m_workers[static_cast<size_t>(worker)].current = -1;
}

void WorkerPool::Terminate(std::function<bool(int worker)> registering, int registeringGraceMs)
{
    m_registering = std::move(registering);
    m_registeringGraceMs = registeringGraceMs;
    for (int i = 0; i < Size(); ++i) {
        Worker& worker = m_workers[static_cast<size_t>(i)];
        // A repeated call does not extend a deadline already running, though it does replace the
        // predicate and the grace that StopOverdue uses.
        if (!worker.alive || worker.stopDeadline)
            continue;
        // The worker sees the end of its input as well as the signal, and nothing more can be sent
        // to it.
        worker.process->closeWriteChannel();
        worker.process->terminate();
        // A worker that is stuck (stopped, or deaf to the signal) would hold
        // the command for ever.
        worker.stopDeadline = std::make_unique<QTimer>();
        worker.stopDeadline->setSingleShot(true);
        QObject::connect(worker.stopDeadline.get(), &QTimer::timeout, [this, i] { StopOverdue(i); });
        worker.graceForCallback = Registering(i);
        worker.stopDeadline->start(worker.graceForCallback ? m_registeringGraceMs : kStopGraceMs);
    }
}

bool WorkerPool::Registering(int worker) const
{
    return m_registering && m_registering(worker);
}

void WorkerPool::StopOverdue(int worker)
{
    Worker& w = m_workers[static_cast<size_t>(worker)];
    if (!w.alive)
        return;
    // Asked again because the state may have changed since Terminate. The flag allows this
    // extension only once, so a worker gets at most 2000 ms plus the callback's grace.
    if (!w.graceForCallback && Registering(worker)) {
        // Its upload ended as it was told to stop: the callback it began is
        // waited for all the same.
        w.graceForCallback = true;
        w.stopDeadline->start(m_registeringGraceMs);
        return;
    }
    const int graceMs = w.graceForCallback ? m_registeringGraceMs : kStopGraceMs;
    w.fault = QStringLiteral("the worker process did not end within %1 s of its stop; it was killed")
                  .arg(QString::number(static_cast<double>(graceMs) / 1000.0));
    // The kill only starts the end: Finished later reports the fault and the file.
    w.process->kill();
}

void WorkerPool::Kill()
{
    for (Worker& worker : m_workers) {
        if (worker.alive)
            worker.process->kill();
    }
}

bool WorkerPool::AnyAlive() const
{
    for (const Worker& worker : m_workers) {
        if (worker.alive)
            return true;
    }
    return false;
}

void WorkerPool::Read(int worker)
{
    Worker& w = m_workers[static_cast<size_t>(worker)];
    if (!w.fault.isEmpty())
        return;
    // A read can stop anywhere in a line. With "A\nB\nC" pending, A and B are parsed and C waits
    // for the next read to complete it.
    w.pending += w.process->readAllStandardOutput();
    int start = 0;
    for (;;) {
        const int end = w.pending.indexOf('\n', start);
        if (end < 0)
            break;
        const QJsonObject event = WorkerProtocol::Parse(w.pending.mid(start, end - start));
        start = end + 1;
        if (!event.isEmpty() && m_callbacks.event)
            m_callbacks.event(worker, event);
    }
    w.pending.remove(0, start);
    if (w.pending.size() > kMaxLineBytes) {
        // A worker that says this much without a line break is out of order.
        w.fault = QStringLiteral("the worker process sent a report line over %1 MiB; it was ended")
                      .arg(kMaxLineBytes >> 20);
        // Finished calls Read once more, but the fault set above makes it return at once, so later
        // output is dropped.
        w.pending.clear();
        w.process->kill();
    }
}

void WorkerPool::Finished(int worker, const QString& why)
{
    Worker& w = m_workers[static_cast<size_t>(worker)];
    // Keeps the ended callback to one per worker.
    if (!w.alive)
        return;
    w.alive = false;  // no new file for it while its last lines are read
    Read(worker);
    // Taken only after the last lines are read: if one of them makes the event callback call
    // Release, the file is already -1 here and is not reported as lost.
    const int file = w.current;
    w.current = -1;
    if (m_callbacks.ended)
        m_callbacks.ended(worker, file, why);
}

} // namespace kaduhoz::cli
