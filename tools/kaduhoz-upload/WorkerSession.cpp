#include "WorkerSession.h"

#include "FileBudget.h"
#include "NameCodec.h"
#include "HashProgress.h"
#include "ToolLogger.h"
#include "WorkerProtocol.h"

#include <HostServices/AppService.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/TlsHandshakeNote.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/ComponentCallback.h>
#include <UploadTask/TokenCheck.h>
#include <UploadTask/UnreachableService.h>
#include <UploadTask/UploadTaskManager.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#ifndef KADUHOZ_TOOL_VERSION
#define KADUHOZ_TOOL_VERSION "0"
#endif

namespace kaduhoz::cli {

namespace {

// The session a stop signal speaks to; set before the handler is installed.
std::atomic<WorkerSession*> g_session{nullptr};
#ifndef _WIN32
// The process that started this worker; another parent means it died.
pid_t g_coordinator = 0;
#endif

// Slots run inside the library's emissions: nothing may leave them.
template <typename F>
void Guarded(F&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kaduhoz-upload: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kaduhoz-upload: internal error\n");
    }
}

bool IsConnectFailure(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("failed to connect|connection refused|could not connect|host not found|"
                       "resolve|unreachable|timed out|timeout"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}

// "... error: <reason>" as the library's error entries end.
QString ReasonOf(const QString& entry)
{
    const int at = entry.lastIndexOf(QLatin1String(" error: "));
    return at >= 0 ? entry.mid(at + 8) : entry;
}

QString JsonText(const QJsonObject& object, const char* key, const std::wstring& fallback = {})
{
    const QString text = object.value(QLatin1String(key)).toString();
    return text.isEmpty() ? QString::fromStdWString(fallback) : text;
}

QString StateName(const UploadTask& task)
{
    const QMetaEnum states = QMetaEnum::fromType<UploadTask::TaskState>();
    const char* name = states.valueToKey(task.State());
    return name ? QString::fromLatin1(name) : QString::number(task.State());
}

QString Md5Of(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot be read (%1)").arg(file.errorString());
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) {
        *error = QStringLiteral("cannot be read (%1)").arg(file.errorString());
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

WorkerSession::WorkerSession() = default;

WorkerSession::~WorkerSession() = default;

void WorkerSession::OnStopSignal(int)
{
    if (WorkerSession* session = g_session.load())
        session->RequestStop();
    else
        std::_Exit(143);  // the session has ended: nothing is left to wait for
}

void WorkerSession::RequestStop()
{
    // Anything but a callback is simply abandoned: the storage POST under way
    // ends with the process, and nothing of it gets registered. A callback
    // is waited for only while a coordinator is there to learn its end; one
    // killed outright leaves nobody, and a platform that does not answer
    // would hold this worker for the whole time-out.
    m_stopRequested = true;
    if (!m_registering || CoordinatorGone())
        std::_Exit(143);
}

bool WorkerSession::CoordinatorGone()
{
#ifndef _WIN32
    return g_coordinator != 0 && ::getppid() != g_coordinator;
#else
    return false;
#endif
}

void WorkerSession::StopIfAsked()
{
    if (m_stopRequested) {
        FlushOutput();
        std::_Exit(143);
    }
}

bool WorkerSession::ReadLine(std::string* line)
{
#ifndef _WIN32
    for (;;) {
        const std::size_t end = m_inputBytes.find('\n');
        if (end != std::string::npos) {
            line->assign(m_inputBytes, 0, end);
            m_inputBytes.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A last line without its line break counts, as for getline.
            if (m_inputBytes.empty())
                return false;
            line->swap(m_inputBytes);
            m_inputBytes.clear();
            return true;
        }
        m_inputBytes.append(chunk, static_cast<std::size_t>(got));
    }
#else
    return static_cast<bool>(std::getline(std::cin, *line));
#endif
}

bool WorkerSession::TakeRate(const std::string& line)
{
    std::uint64_t rate = 0;
    if (!WorkerProtocol::IsRateMessage(WorkerProtocol::Parse(QByteArray::fromStdString(line)), &rate))
        return false;
    UploadSettings::SetMaxUploadRate(rate);
    return true;
}

void WorkerSession::StartInput()
{
#ifndef _WIN32
    if (!m_readAhead) {
        if (::pipe(m_watchWake) == 0) {
            for (const int fd : m_watchWake)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        } else {
            m_watchWake[0] = m_watchWake[1] = -1;
            m_readAhead = true;
        }
    }
#endif
    if (m_readAhead)
        m_reader = std::thread([this] { ReadInput(); });
    else
        m_reader = std::thread([this] { WatchInput(); });
}

void WorkerSession::EndInput()
{
    if (!m_reader.joinable())
        return;
#ifndef _WIN32
    // The main thread met the end itself; a watch that did not (standard
    // input a regular file, which never hangs up) is ended here.
    if (m_watchWake[1] >= 0) {
        const char byte = 0;
        while (::write(m_watchWake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
#endif
    m_reader.join();
#ifndef _WIN32
    for (int& fd : m_watchWake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

void WorkerSession::ReadInput()
{
    std::string line;
    while (ReadLine(&line)) {
        // A new share of the rate applies at once, to the file under way too.
        if (TakeRate(line))
            continue;
        const std::lock_guard<std::mutex> lock(m_inputMutex);
        m_lines.push_back(line);
        m_inputReady.notify_one();
    }
    InputEnded();
}

void WorkerSession::WatchInput()
{
#ifndef _WIN32
    // No events asked for on standard input: a line written to it does not
    // wake this thread, its writer's end (POLLHUP) or an error does.
    pollfd watched[2] = {{STDIN_FILENO, 0, 0}, {m_watchWake[0], POLLIN, 0}};
    for (;;) {
        watched[0].revents = watched[1].revents = 0;
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || watched[1].revents != 0)
            return;
        if (watched[0].revents != 0)
            break;
    }
    InputEnded();
#endif
}

void WorkerSession::InputEnded()
{
    bool busy = false;
    {
        const std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inputEnded = true;
        busy = m_busy;
        m_inputReady.notify_one();
    }
    // The coordinator is done or gone: a file under way is abandoned.
    if (busy)
        RequestStop();
}

bool WorkerSession::NextLine(std::string* line)
{
    if (!m_readAhead) {
        {
            const std::lock_guard<std::mutex> lock(m_inputMutex);
            m_busy = false;
        }
        // A line taken after the input ended is served all the same, as a
        // line read before its end is by the reading thread.
        do {
            if (!ReadLine(line))
                return false;
        } while (TakeRate(*line));
        const std::lock_guard<std::mutex> lock(m_inputMutex);
        m_busy = true;
        return true;
    }
    std::unique_lock<std::mutex> lock(m_inputMutex);
    m_busy = false;
    m_inputReady.wait(lock, [this] { return !m_lines.empty() || m_inputEnded; });
    if (m_lines.empty())
        return false;
    *line = std::move(m_lines.front());
    m_lines.pop_front();
    m_busy = true;
    return true;
}

int WorkerSession::Run()
{
    g_session = this;
#ifndef _WIN32
    // Ctrl-C and a closed terminal reach the whole process group; the
    // coordinator decides and tells this worker with SIGTERM.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = &WorkerSession::OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
#endif
#ifndef _WIN32
    g_coordinator = ::getppid();
#endif
#ifdef __linux__
    // A coordinator killed outright cannot tell its workers: the kernel does,
    // unless it died before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (CoordinatorGone())
        std::_Exit(143);
#endif
    const int status = Serve();
    EndInput();
    // The session goes when this returns; a stop signal from now on, while
    // the process ends, must not reach into it.
    g_session = nullptr;
    return status;
}

int WorkerSession::Serve()
{
    std::string line;
    if (!ReadLine(&line))
        return 1;
    const QJsonObject settings = WorkerProtocol::Parse(QByteArray::fromStdString(line));
#ifdef __linux__
    // The coordinator may have gone before the death signal was asked for.
    const qint64 parent = WorkerProtocol::ParentOf(settings);
    if (parent > 0 && ::getppid() != parent)
        std::_Exit(143);
#endif
    m_reports = WorkerProtocol::ReportsFrom(settings);
    Configure(WorkerProtocol::SettingsFrom(settings));
#ifndef _WIN32
    // Rate messages come only to a worker given a share of a cap, and must
    // be taken while a file is under way.
    m_readAhead = m_options.maxUploadRate != 0;
#endif
    StartInput();
    while (NextLine(&line)) {
        const QJsonObject message = WorkerProtocol::Parse(QByteArray::fromStdString(line));
        const int index = message.value(QStringLiteral("i")).toInt(-1);
        const QString bytes = message.value(QStringLiteral("fileBytes")).toString();
        const QString path = bytes.isEmpty() ? message.value(QStringLiteral("file")).toString()
                                             : QFile::decodeName(QByteArray::fromBase64(bytes.toLatin1()));
        m_name = message.value(QStringLiteral("name")).toString();
        if (index < 0 || path.isEmpty())
            continue;
        m_knownMd5 = message.value(QStringLiteral("md5")).toString();
        m_confirmMd5 = message.value(QStringLiteral("confirmMd5")).toBool();
        m_index = index;
        m_logger->Forget();
        m_tokenRejected = m_platformUnreachable = m_storeUnreachable = false;
        m_unreachableHost.clear();
        const QJsonObject probe = message.value(QStringLiteral("probe")).toObject();
        if (!probe.isEmpty() && !Probe(probe))
            continue;
        if (m_options.dryRun)
            Check(index, path);
        else
            Upload(index, path);
        StopIfAsked();
    }
    return 0;
}

void WorkerSession::Configure(const Options& options)
{
    m_options = options;
    m_logger = std::make_shared<ToolLogger>(options.verbose, !options.token.isEmpty());
    m_logger->SetRetryHandler([this](const QString& entry) { OnRetryEntry(entry); });
    IHozLogger::Install(m_logger);

    UserService::Get()->SetToken(options.token.toStdWString());
    UserService::Get()->SetUserId(options.userId.toStdWString());
    AppService::Get()->SetProjectAppName(options.appName.toStdWString());
    AppService::Get()->SetProductVersion(
        (options.appVersion.isEmpty() ? QStringLiteral(KADUHOZ_TOOL_VERSION) : options.appVersion).toStdWString());
    EnvService::SetRybStructureEndPoint(options.platformUrl.toStdWString());
    EnvService::SetStoreServiceEndPoint(options.storeUrl.toStdWString());

    const std::chrono::seconds timeout(options.timeoutSeconds);
    QivStoreClient::SetTimeout(timeout);
    UploadSettings::SetStorageTimeout(timeout);
    UploadSettings::SetPlatformRequestTimeout(timeout);
    UploadSettings::SetBlockingDeadlineFloor(timeout);
    UploadSettings::SetRetryCount(options.retries);
    UploadSettings::SetTransferProgress(true);
    // One file at a time: a small pool of the HTTP library's threads hands
    // each exchange between fewer of them (before any request is made).
    UploadSettings::SetHttpThreadPoolSize(1);
    // A file outside the policy's size range is refused before any byte is
    // sent; the storage's error document reaches the failure reason; a
    // refused policy is renewed once; a failed lookup ends its file.
    UploadSettings::SetCheckSizeRange(true);
    UploadSettings::SetStorageErrorDetail(true);
    UploadSettings::SetRenewPolicy(true);
    UploadSettings::SetEndOnFailedLookup(true);
    // The store client is the host's service, with a CA setting of its own.
    QivStoreClient::SetCaCertificatesFile(options.caFile.toStdWString());
    UploadSettings::SetCaCertificatesFile(options.caFile.toStdWString());
    ApplyProxyAndRate(options);
    TlsHandshakeNote::SetUntrustedIssuerHint(QStringLiteral("give its CA with --ca-file"));

    // Connected before the agent: slots run in the order they were connected,
    // and the agent's own slot uploads the task inside the same emission, so
    // this one sees each task before its upload.
    QObject::connect(UploadTaskManager::Get(), &UploadTaskManager::WorkerRequired, &m_context,
                     [this](std::shared_ptr<UploadTask> task) { Guarded([&] { OnWorkerRequired(task); }); });
    UploadAgent::Start();
}

namespace {
// The hash watch reports from a thread of its own: one line at a time.
std::mutex g_output;
} // namespace

void WorkerSession::Send(QJsonObject event, bool later)
{
    event.insert(QStringLiteral("i"), m_index);
    const QByteArray line = WorkerProtocol::Line(event);
    const std::lock_guard<std::mutex> lock(g_output);
    // Lines held back wait in the stream's buffer; should it fill, the
    // coordinator reads a line's start early and waits for its end.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    if (!later)
        std::fflush(stdout);
}

void WorkerSession::FlushOutput()
{
    const std::lock_guard<std::mutex> lock(g_output);
    std::fflush(stdout);
}

QJsonObject WorkerSession::Failure(const QString& error)
{
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("failed")}, {QStringLiteral("error"), error}};
    if (m_tokenRejected)
        event.insert(QStringLiteral("tokenRejected"), true);
    if (m_platformUnreachable)
        event.insert(QStringLiteral("platformUnreachable"), true);
    if (m_storeUnreachable)
        event.insert(QStringLiteral("storeUnreachable"), true);
    // The service that could not be reached, for the coordinator to stop the
    // batch when the next file meets it the same way.
    if (m_storeUnreachable || m_platformUnreachable || !m_unreachableHost.isEmpty()) {
        const QString service = m_storeUnreachable ? QStringLiteral("store")
                                : m_platformUnreachable ? QStringLiteral("platform")
                                                        : QStringLiteral("storage");
        const QString address = m_storeUnreachable ? UrlEncoder::LoggableAddress(m_options.storeUrl, false)
                                : m_platformUnreachable ? UrlEncoder::LoggableAddress(m_options.platformUrl, false)
                                                        : m_unreachableHost;
        event.insert(QStringLiteral("unreachable"),
                     QJsonObject{{QStringLiteral("service"), service}, {QStringLiteral("address"), address}});
    }
    m_tokenRejected = m_platformUnreachable = m_storeUnreachable = false;
    m_unreachableHost.clear();
    return event;
}

void WorkerSession::OnWorkerRequired(const std::shared_ptr<UploadTask>& task)
{
    // One file at a time: the task announced now is the one just handed in.
    if (!task || m_task)
        return;
    m_task = task;
    UploadTask* raw = task.get();
    if (m_budget)
        m_budget->Watch(raw->Id());
    if (!m_knownMd5.isEmpty()) {
        raw->SetKnownMd5(m_knownMd5.toStdWString());
        raw->SetConfirmKnownMd5IfStored(m_confirmMd5);
    }
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("hashing")},
                     {QStringLiteral("taskId"), QString::fromStdWString(raw->Id())},
                     {QStringLiteral("targetName"), QString::fromStdWString(raw->TargetName())},
                     {QStringLiteral("size"), raw->FileSize()},
                     {QStringLiteral("sizeText"), QString::fromStdWString(raw->FileSizeStr('K', 2))}});
    if (m_reports.progress) {
        m_hashProgress = std::make_unique<HashProgress>(task, [this](std::uint64_t hashed) {
            Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("progress")},
                             {QStringLiteral("hashed"), static_cast<double>(hashed)}});
        });
    }
    QObject::connect(raw, &UploadTask::OnStateChanged, &m_context,
                     [this](const UploadTask::TaskState&, const UploadTask::TaskState& newState) {
                         Guarded([&] {
                             m_hashProgress.reset();  // hashed: no report may follow this state
                             if (newState != UploadTask::Uploading)
                                 return;
                             if (m_options.verbose) {
                                 // The storage host comes with the policy, inside the library.
                                 m_logger->Note(QStringLiteral("storage: posting %1 (%2 bytes) to the host the upload "
                                                               "policy names")
                                                    .arg(QString::fromStdWString(m_task->FilePath()))
                                                    .arg(static_cast<qint64>(m_task->FileSize())));
                             }
                             // Without a display the step matters once the post has ended.
                             Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("uploading")}},
                                  !m_reports.everyStep);
                         });
                     });
    QObject::connect(raw, &UploadTask::OnProgressChanged, &m_context,
                     [this, raw](const float&, const float&) {
                         Guarded([&] {
                             // The library limits these to a few a second.
                             if (raw->State() != UploadTask::Uploading || !m_reports.progress)
                                 return;
                             Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("progress")},
                                              {QStringLiteral("sent"), static_cast<double>(raw->BytesSent())}});
                         });
                     });
}

void WorkerSession::OnRetryEntry(const QString& entry)
{
    // "retrying <what> (attempt N of M) in 1.2 s after: <reason>", the pause
    // named only by libraries that say it.
    static const QRegularExpression pattern(
        QStringLiteral("^retrying .*? \\(attempt (\\d+) of (\\d+)\\)(?: in (.+?))? after: (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(entry);
    if (!match.hasMatch())
        return;
    const QString pause = match.captured(3).isEmpty() ? QString() : QStringLiteral(" in ") + match.captured(3);
    // The pause in milliseconds, so that the note can give way to the attempt
    // once it is under way ("1.2 s", "300 ms").
    static const QRegularExpression amount(QStringLiteral("^([\\d.]+) (s|ms)$"));
    const QRegularExpressionMatch length = amount.match(match.captured(3));
    const double pauseMs = length.hasMatch()
        ? length.captured(1).toDouble() * (length.captured(2) == QLatin1String("s") ? 1000.0 : 1.0)
        : 0.0;
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("retrying")},
                     {QStringLiteral("text"), QStringLiteral("retrying%1 (attempt %2 of %3): %4")
                                                  .arg(pause, match.captured(1), match.captured(2), match.captured(4))},
                     {QStringLiteral("attempt"), match.captured(1).toInt()},
                     {QStringLiteral("of"), match.captured(2).toInt()},
                     {QStringLiteral("pauseMs"), pauseMs}});
}

bool WorkerSession::Probe(const QJsonObject& probe)
{
    const QString service = probe.value(QStringLiteral("service")).toString();
    QString reason;
    bool reached = true;
    if (service == QLatin1String("store")) {
        // Any md5 will do: an unknown one is answered without an object key.
        const QivStoreClient store;
        store.GetObjectKeyByHttp(L"d41d8cd98f00b204e9800998ecf8427e");
        reason = QString::fromStdWString(store.LastFailureReason());
        reached = store.LastFailureKind() != QivStoreClient::FailureKind::Transient || !IsConnectFailure(reason);
        m_storeUnreachable = !reached;
        if (!reached)
            reason = QStringLiteral("cannot reach the store service at %1 (%2)")
                         .arg(UrlEncoder::LoggableAddress(m_options.storeUrl, false), reason);
    } else if (service == QLatin1String("platform")) {
        reached = ProbePlatform(&reason);
        m_platformUnreachable = !reached;
    } else if (service == QLatin1String("storage")) {
        const QString address = probe.value(QStringLiteral("address")).toString();
        UnreachableService::Suspect host;
        host.kind = UnreachableService::Kind::Storage;
        host.authority = host.address = address;
        reached = UnreachableService::Reachable(host, m_options.timeoutSeconds * 1000, &reason);
        if (!reached)
            m_unreachableHost = address;
    }
    if (reached) {
        Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("probed")}});
        return true;
    }
    Send(Failure(reason));
    return false;
}

bool WorkerSession::ProbePlatform(QString* reason)
{
    // The token check's request: it asks nothing of the platform but an
    // answer, and any answer will do.
    TokenCheck check(m_options.projectId.toStdWString());
    QEventLoop wait;
    QObject::connect(&check, &TokenCheck::Finished, &wait, &QEventLoop::quit);
    check.Start();
    wait.exec();
    // Nothing could be sent: the file will say why.
    if (check.Result() != TokenCheck::Verdict::Unanswered || check.Failure().isEmpty())
        return true;
    // No answer from a platform that takes the connection is no proof that
    // it is gone, as for the batch: only a connection that cannot be made is.
    UnreachableService::Suspect platform;
    platform.kind = UnreachableService::Kind::Platform;
    platform.authority = platform.address = UnreachableService::AuthorityOf(m_options.platformUrl);
    if (!platform.authority.isEmpty() && UnreachableService::Reachable(platform, m_options.timeoutSeconds * 1000))
        return true;
    *reason = QStringLiteral("cannot reach the platform at %1 (%2)")
                  .arg(UrlEncoder::LoggableAddress(m_options.platformUrl, false), check.Failure());
    return false;
}

void WorkerSession::Upload(int index, const QString& path)
{
    m_index = index;
    m_task.reset();
    const int mark = m_logger->ErrorCount();
    if (m_options.verbose) {
        m_logger->Note(QStringLiteral("store service: looking up %1 at %2")
                           .arg(path, UrlEncoder::LoggableAddress(m_options.storeUrl, false)));
    }
    UploadTaskManager* manager = UploadTaskManager::Get();
    if (m_options.maxTimeMs > 0)
        m_budget = std::make_unique<FileBudget>(std::chrono::milliseconds(m_options.maxTimeMs));
    manager->AddTaskFromFiles(m_options.projectId.toStdWString(), m_options.categoryCode.toStdWString(),
                              {NameCodec::Wide(path)});
    m_hashProgress.reset();
    // The callback is not the budget's: once begun it is never cut.
    bool ranOut = false;
    if (m_budget) {
        m_budget->Stop();
        ranOut = m_budget->RanOut();
        m_budget.reset();
    }
    const std::shared_ptr<UploadTask> task = m_task;
    // The queue is ours to keep short: a file done leaves it, so an idle
    // library worker never picks it up again.
    manager->ClearTasks();
    if (!task) {
        Send(Failure(QStringLiteral("the library did not take the file up")));
        return;
    }
    QJsonObject stateFields{{QStringLiteral("taskState"), StateName(*task)}, {QStringLiteral("attempts"), task->Attempts()}};

    if (task->State() == UploadTask::Failed) {
        const QString reason =
            ranOut ? QStringLiteral("gave up after --max-time %1 s (attempt %2 of %3)")
                         .arg(QString::number(static_cast<double>(m_options.maxTimeMs) / 1000.0))
                         .arg(qMax(1, task->Attempts()))
                         .arg(1 + m_options.retries)
                   : DescribeUploadFailure(task, m_logger->ErrorsSince(mark));
        QJsonObject event = Failure(reason);
        event.insert(QStringLiteral("uploadFailed"), true);
        for (auto it = stateFields.begin(); it != stateFields.end(); ++it)
            event.insert(it.key(), it.value());
        Send(event);
        return;
    }
    const QByteArray body = QByteArray::fromStdString(task->GetBodyDataString());
    if (body.isEmpty()) {
        QJsonObject event = Failure(QStringLiteral("the library prepared no callback body"));
        event.insert(QStringLiteral("uploadFailed"), true);
        Send(event);
        return;
    }
    // From here on the file is registered, whatever comes: its upload has
    // ended, and a stop request waits for the callback.
    m_registering = true;
    const QJsonObject fields = QJsonDocument::fromJson(body).object();
    const QString md5 = JsonText(fields, "md5");
    const QString objectKey = JsonText(fields, "objectKey");
    if (m_options.verbose) {
        m_logger->Note(task->State() == UploadTask::Uploading
                           ? QStringLiteral("storage: %1 stored as %2 (%3 attempts)").arg(path, objectKey).arg(task->Attempts())
                           : QStringLiteral("store service: %1 is stored already as %2").arg(path, objectKey));
    }
    QJsonObject uploaded{{QStringLiteral("event"), QStringLiteral("uploaded")},
                         {QStringLiteral("alreadyStored"), task->State() != UploadTask::Uploading},
                         {QStringLiteral("md5"), md5},
                         {QStringLiteral("objectKey"), objectKey}};
    for (auto it = stateFields.begin(); it != stateFields.end(); ++it)
        uploaded.insert(it.key(), it.value());
    // "registering" follows at once: one write for both.
    Send(uploaded, true);

    QJsonObject outcome = Register(task, task->State() != UploadTask::Uploading);
    outcome.insert(QStringLiteral("taskState"), StateName(*task));
    Send(outcome);
    m_registering = false;
}

void WorkerSession::Check(int index, const QString& path)
{
    m_index = index;
    const QFileInfo info(path);
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("hashing")},
                     {QStringLiteral("targetName"), info.fileName()},
                     {QStringLiteral("size"), static_cast<double>(info.size())}});
    QString error;
    // A young digest is no proof of the bytes: with nothing posted or
    // registered here, the file is simply read.
    const QString md5 = m_knownMd5.isEmpty() || m_confirmMd5 ? Md5Of(path, &error) : m_knownMd5;
    if (md5.isEmpty()) {
        Send(Failure(error));
        return;
    }
    const int mark = m_logger->ErrorCount();
    const QString objectKey = QString::fromStdWString(QivStoreClient().GetObjectKeyByHttp(md5.toStdWString()));
    if (objectKey.isEmpty() && m_logger->ErrorCount() > mark) {
        Send(Failure(DescribeUploadFailure(nullptr, m_logger->ErrorsSince(mark))));
        return;
    }
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("checked")},
                     {QStringLiteral("md5"), md5},
                     {QStringLiteral("objectKey"), objectKey},
                     {QStringLiteral("alreadyStored"), !objectKey.isEmpty()}});
}

QJsonObject WorkerSession::Register(const std::shared_ptr<UploadTask>& task, bool alreadyStored)
{
    // The record the platform wants, from the task and its callback body.
    const auto entityOf = [this, &task] {
        CallbackComponentUploadEntiy entity = ComponentCallback::EntityOf(*task);
        if (!m_name.isEmpty())
            entity.name = m_name.toStdWString();
        return entity;
    };
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("registering")}});

    QString notFound;  // the platform's first "not found" for bytes the store said it holds
    for (;;) {
        ComponentCallback callback(entityOf());
        callback.SetRetries(m_options.retries);
        callback.SetDescriber([this](const ComponentCallback::Answer& answer) { return DescribeCallback(answer); });
        if (m_options.blocking) {
            callback.SetAttempt(
                [this](const CallbackComponentUploadEntiy& entity) { return BlockingCallback(entity); });
        } else {
            // One connection for the callbacks of a batch, not one each;
            // this thread only waits meanwhile, so it carries the exchange.
            if (!m_callbackClient) {
                m_callbackClient = std::make_shared<UploadClient>();
                m_callbackClient->SetSynchronous(true);
            }
            callback.SetClient(m_callbackClient);
        }
        if (alreadyStored && notFound.isEmpty())
            callback.SetStoredAs(JsonText(QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString()))
                                              .object(),
                                          "objectKey"));
        callback.SetEarlierNotFound(notFound);
        QObject::connect(&callback, &ComponentCallback::AttemptStarting, &m_context, [this](int attempt) {
            m_tokenRejected = m_platformUnreachable = false;
            if (attempt > 1) {
                m_registering = true;
                StopIfAsked();
            }
        });
        // Nothing was registered by that attempt: a stop may end the pause.
        QObject::connect(&callback, &ComponentCallback::Pausing, &m_context, [this] {
            m_registering = false;
            StopIfAsked();
        });
        QEventLoop wait;
        QObject::connect(&callback, &ComponentCallback::Finished, &wait, &QEventLoop::quit);
        callback.Start();
        if (!callback.IsFinished())
            wait.exec();

        if (callback.Result() == ComponentCallback::Ending::PostAgain) {
            notFound = callback.Reason();
            QJsonObject failure;
            if (!PostAgain(task, &failure))
                return failure;
            continue;
        }
        const std::shared_ptr<ComponentUploadResult> result = callback.Last().result;
        // The task learns the outcome either way.
        task->SetResult(result);
        if (callback.Result() != ComponentCallback::Ending::Registered) {
            // The batch's rule: only a connection refused shows the platform
            // gone. A time-out or a cut answer may have registered the file.
            m_platformUnreachable = callback.Last().Refused();
            return Failure(callback.Reason());
        }
        return QJsonObject{{QStringLiteral("event"), QStringLiteral("registered")},
                           {QStringLiteral("componentId"), QString::fromStdWString(task->GetNewId())},
                           {QStringLiteral("name"), QString::fromStdWString(task->GetNewName())},
                           // The task's remark compares with the file's name; under a name
                           // of our own only a rename of that name is one.
                           {QStringLiteral("remark"), m_name.isEmpty() || result->name != m_name.toStdWString()
                                                          ? QString::fromStdWString(task->Remark())
                                                          : QString()},
                           {QStringLiteral("exists"), result->exists}};
    }
}

bool WorkerSession::PostAgain(const std::shared_ptr<UploadTask>& task, QJsonObject* failure)
{
    // Nothing is registered while the bytes go again: a stop may end it.
    m_registering = false;
    StopIfAsked();
    const QJsonObject before = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    task->SetSkipStoreLookup(true);
    task->SetKnownMd5(JsonText(before, "md5").toStdWString());
    const int mark = m_logger->ErrorCount();
    UploadTaskManager* manager = UploadTaskManager::Get();
    manager->AddTasks({task});
    manager->ClearTasks();
    if (task->State() == UploadTask::Failed) {
        *failure = Failure(DescribeUploadFailure(task, m_logger->ErrorsSince(mark)));
        failure->insert(QStringLiteral("uploadFailed"), true);
        failure->insert(QStringLiteral("attempts"), task->Attempts());
        return false;
    }
    m_registering = true;
    StopIfAsked();
    const QJsonObject fields = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("uploaded")},
                     {QStringLiteral("alreadyStored"), false},
                     {QStringLiteral("md5"), JsonText(fields, "md5")},
                     {QStringLiteral("objectKey"), JsonText(fields, "objectKey")},
                     {QStringLiteral("taskState"), StateName(*task)},
                     {QStringLiteral("attempts"), task->Attempts()}},
         true);
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("registering")}});
    return true;
}

QString WorkerSession::DescribeCallback(const ComponentCallback::Answer& answer)
{
    if (!answer.answered) {
        return QStringLiteral("no answer from the platform at %1 within %2 s")
            .arg(UrlEncoder::LoggableAddress(m_options.platformUrl, false))
            .arg(m_options.timeoutSeconds);
    }
    if (answer.result)
        return QStringLiteral("the platform answered without a component id");
    if (answer.errorText.isEmpty())
        return QStringLiteral("the platform answered without a component");
    return DescribeCallbackError(answer.errorText);
}

ComponentCallback::Answer WorkerSession::BlockingCallback(const CallbackComponentUploadEntiy& entity)
{
    // A client per attempt, as the library's requests have.
    m_client = std::make_unique<UploadClient>();
    const int mark = m_logger->ErrorCount();
    ComponentCallback::Answer answer;
    answer.result = m_client->CallBackComponentUploadByHttp(entity);
    if (answer.result)
        return answer;
    const QStringList errors = m_logger->ErrorsSince(mark);
    answer.reason = DescribeBlockingFailure(errors);
    // The exchange's status or refused connection, as its entries word them,
    // for the retry rule.
    static const QRegularExpression status(QStringLiteral("answered with http code (\\d+)$"));
    static const QRegularExpression refused(QStringLiteral("failed: .*(Failed to connect|[Cc]onnection refused)"));
    for (const QString& entry : errors) {
        if (!entry.startsWith(QLatin1String("blocking request")))
            continue;
        const QRegularExpressionMatch match = status.match(entry);
        if (match.hasMatch())
            answer.status = match.captured(1).toInt();
        else if (refused.match(entry).hasMatch())
            answer.networkError = QNetworkReply::ConnectionRefusedError;
    }
    return answer;
}

QString WorkerSession::DescribeUploadFailure(const std::shared_ptr<UploadTask>& task, const QStringList& errors)
{
    const QString reason = task ? QString::fromStdWString(task->FailureReason()) : QString();
    for (const QString& entry : errors) {
        if (entry.startsWith(QLatin1String("store service request failed")) && IsConnectFailure(ReasonOf(entry))) {
            m_storeUnreachable = true;
            return QStringLiteral("cannot reach the store service at %1 (%2)")
                .arg(UrlEncoder::LoggableAddress(m_options.storeUrl, false), reason.isEmpty() ? ReasonOf(entry) : reason);
        }
    }
    // No connection to the storage host at all, as the library words it.
    const UnreachableService::Suspect suspect = UnreachableService::Of(reason);
    if (suspect.kind == UnreachableService::Kind::Storage)
        m_unreachableHost = suspect.authority;
    if (!reason.isEmpty())
        return reason;
    return errors.isEmpty() ? QStringLiteral("the upload failed") : errors.last();
}

QString WorkerSession::DescribeCallbackError(const QString& error)
{
    const QString platform = UrlEncoder::LoggableAddress(m_options.platformUrl, false);
    // The transport error as the library words it:
    // "request error:http code - 401, message - ...".
    static const QRegularExpression transport(QStringLiteral("http code - (\\d+), message - (.*)$"));
    const QRegularExpressionMatch match = transport.match(error);
    if (match.hasMatch()) {
        const int status = match.captured(1).toInt();
        const QString message = match.captured(2);
        const QString tls = TlsHandshakeNote::FindIn(message);
        if (status == 0 && !tls.isEmpty())
            return QStringLiteral("the platform at %1: %2").arg(platform, tls);
        if (status == 401 || status == 403) {
            m_tokenRejected = true;
            return QStringLiteral("the platform at %1 rejected the token (HTTP %2)").arg(platform).arg(status);
        }
        if (status == 0)
            return QStringLiteral("cannot reach the platform at %1 (%2)").arg(platform, message);
        return QStringLiteral("the platform at %1 answered HTTP %2 (%3)").arg(platform).arg(status).arg(message);
    }
    // "internal request error: custom code - <code>, message - <message>"
    static const QRegularExpression refused(QStringLiteral("custom code - (.*), message - (.*)$"));
    const QRegularExpressionMatch refusal = refused.match(error);
    if (refusal.hasMatch())
        return QStringLiteral("the platform refused the component: %1 (%2)").arg(refusal.captured(2), refusal.captured(1));
    return error;
}

QString WorkerSession::DescribeBlockingFailure(const QStringList& errors)
{
    const QString platform = UrlEncoder::LoggableAddress(m_options.platformUrl, false);
    static const QRegularExpression status(QStringLiteral("answered with http code (\\d+)"));
    for (const QString& entry : errors) {
        const QString tls = TlsHandshakeNote::FindIn(entry);
        if (entry.startsWith(QLatin1String("blocking request")) && !tls.isEmpty())
            return QStringLiteral("the platform at %1: %2").arg(platform, tls);
        const QRegularExpressionMatch match = status.match(entry);
        if (match.hasMatch()) {
            const int code = match.captured(1).toInt();
            if (code == 401 || code == 403) {
                m_tokenRejected = true;
                return QStringLiteral("the platform at %1 rejected the token (HTTP %2)").arg(platform).arg(code);
            }
            return QStringLiteral("the platform at %1 answered HTTP %2").arg(platform).arg(code);
        }
        if (entry.startsWith(QLatin1String("blocking request")) && IsConnectFailure(entry)) {
            const int at = entry.indexOf(QLatin1String("failed: "));
            return QStringLiteral("cannot reach the platform at %1 (%2)").arg(platform, at >= 0 ? entry.mid(at + 8) : entry);
        }
    }
    return QStringLiteral("the platform did not register the component");
}

} // namespace kaduhoz::cli
