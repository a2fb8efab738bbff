#include "WorkerSession.h"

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
#include <UploadTask/UploadTaskManager.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#ifndef KADUHOZ_TOOL_VERSION
#define KADUHOZ_TOOL_VERSION "0"
#endif

namespace kaduhoz::cli {

namespace {

// Set while a callback is under way: a stop request then waits for its end,
// so a component is never left registered without the coordinator knowing.
volatile std::sig_atomic_t g_registering = 0;
volatile std::sig_atomic_t g_stopRequested = 0;

#ifndef _WIN32
extern "C" void OnStopSignal(int)
{
    // Anything but a callback is simply abandoned: the storage POST under way
    // ends with the process, and nothing of it gets registered.
    if (!g_registering)
        _exit(143);
    g_stopRequested = 1;
}
#endif

void InstallSignals()
{
#ifndef _WIN32
    // Ctrl-C and a closed terminal reach the whole process group; the
    // coordinator decides and tells this worker with SIGTERM.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

void StopIfAsked()
{
#ifndef _WIN32
    if (g_stopRequested)
        _exit(143);
#endif
}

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

int WorkerSession::Run()
{
    InstallSignals();
    std::string line;
    if (!std::getline(std::cin, line))
        return 1;
    Configure(WorkerProtocol::SettingsFrom(WorkerProtocol::Parse(QByteArray::fromStdString(line))));
    while (std::getline(std::cin, line)) {
        const QJsonObject message = WorkerProtocol::Parse(QByteArray::fromStdString(line));
        const int index = message.value(QStringLiteral("i")).toInt(-1);
        const QString path = message.value(QStringLiteral("file")).toString();
        if (index < 0 || path.isEmpty())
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
    // The store client is the host's service, with a CA setting of its own.
    QivStoreClient::SetCaCertificatesFile(options.caFile.toStdWString());
    UploadSettings::SetCaCertificatesFile(options.caFile.toStdWString());
    TlsHandshakeNote::SetUntrustedIssuerHint(QStringLiteral("give its CA with --ca-file"));

    // Connected before the agent: slots run in the order they were connected,
    // and the agent's own slot uploads the task inside the same emission, so
    // this one sees each task before its upload.
    QObject::connect(UploadTaskManager::Get(), &UploadTaskManager::WorkerRequired, &m_context,
                     [this](std::shared_ptr<UploadTask> task) { Guarded([&] { OnWorkerRequired(task); }); });
    UploadAgent::Start();
}

void WorkerSession::Send(QJsonObject event)
{
    event.insert(QStringLiteral("i"), m_index);
    const QByteArray line = WorkerProtocol::Line(event);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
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
    m_tokenRejected = m_platformUnreachable = m_storeUnreachable = false;
    return event;
}

void WorkerSession::OnWorkerRequired(const std::shared_ptr<UploadTask>& task)
{
    // One file at a time: the task announced now is the one just handed in.
    if (!task || m_task)
        return;
    m_task = task;
    UploadTask* raw = task.get();
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("hashing")},
                     {QStringLiteral("taskId"), QString::fromStdWString(raw->Id())},
                     {QStringLiteral("targetName"), QString::fromStdWString(raw->TargetName())},
                     {QStringLiteral("size"), raw->FileSize()},
                     {QStringLiteral("sizeText"), QString::fromStdWString(raw->FileSizeStr('K', 2))}});
    QObject::connect(raw, &UploadTask::OnStateChanged, &m_context,
                     [this](const UploadTask::TaskState&, const UploadTask::TaskState& newState) {
                         Guarded([&] {
                             if (newState != UploadTask::Uploading)
                                 return;
                             if (m_options.verbose) {
                                 // The storage host comes with the policy, inside the library.
                                 m_logger->Note(QStringLiteral("storage: posting %1 (%2 bytes) to the host the upload "
                                                               "policy names")
                                                    .arg(QString::fromStdWString(m_task->FilePath()))
                                                    .arg(static_cast<qint64>(m_task->FileSize())));
                             }
                             Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("uploading")}});
                         });
                     });
    QObject::connect(raw, &UploadTask::OnProgressChanged, &m_context,
                     [this, raw](const float&, const float&) {
                         Guarded([&] {
                             // The library limits these to a few a second.
                             if (raw->State() != UploadTask::Uploading)
                                 return;
                             Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("progress")},
                                              {QStringLiteral("sent"), static_cast<double>(raw->BytesSent())}});
                         });
                     });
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
    manager->AddTaskFromFiles(m_options.projectId.toStdWString(), m_options.categoryCode.toStdWString(),
                              {path.toStdWString()});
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
        QJsonObject event = Failure(DescribeUploadFailure(task, m_logger->ErrorsSince(mark)));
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
    g_registering = 1;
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
    Send(uploaded);

    QJsonObject outcome = Register(task, md5, objectKey);
    outcome.insert(QStringLiteral("taskState"), StateName(*task));
    Send(outcome);
    g_registering = 0;
}

void WorkerSession::Check(int index, const QString& path)
{
    m_index = index;
    const QFileInfo info(path);
    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("hashing")},
                     {QStringLiteral("targetName"), info.fileName()},
                     {QStringLiteral("size"), static_cast<double>(info.size())}});
    QString error;
    const QString md5 = Md5Of(path, &error);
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

QJsonObject WorkerSession::Register(const std::shared_ptr<UploadTask>& task, const QString& md5,
                                    const QString& objectKey)
{
    // The record the platform wants, from the task and its callback body.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    CallbackComponentUploadEntiy entity;
    entity.projectId = task->ProjectId();
    entity.categoryCode = JsonText(body, "categoryCode", task->CategoryCode()).toStdWString();
    entity.name = JsonText(body, "name", task->TargetName()).toStdWString();
    entity.md5 = md5.toStdWString();
    entity.objectKey = objectKey.toStdWString();
    entity.yilProjectAppName = JsonText(body, "yilProjectAppName", task->YilProjectAppName()).toStdWString();
    entity.yilProjectAppVersion = JsonText(body, "yilProjectAppVersion", task->YilProjectAppVersion()).toStdWString();

    Send(QJsonObject{{QStringLiteral("event"), QStringLiteral("registering")}});

    // A client per file: on a connection kept from the last callback the
    // request waited about 40 ms each time for the peer's delayed ACK (the
    // body leaves in a second small segment); a new connection does not.
    m_client = std::make_unique<UploadClient>();
    const int mark = m_logger->ErrorCount();
    std::shared_ptr<ComponentUploadResult> result;
    QString error;
    if (m_options.blocking) {
        result = m_client->CallBackComponentUploadByHttp(entity);
        if (!result)
            error = DescribeBlockingFailure(m_logger->ErrorsSince(mark));
    } else {
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
            m_client->CallBackComponentUpload(entity));
        if (!reply) {
            error = QStringLiteral("the callback could not be sent");
        } else {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(reply.get(), &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(m_options.timeoutSeconds * 1000);
            if (!reply->IsFinished())
                loop.exec();
            if (!reply->IsFinished()) {
                m_platformUnreachable = true;
                error = QStringLiteral("no answer from the platform at %1 within %2 s")
                            .arg(UrlEncoder::LoggableAddress(m_options.platformUrl, false))
                            .arg(m_options.timeoutSeconds);
            } else {
                result = reply->Result();
                if (!result) {
                    const QString text = QString::fromStdWString(reply->ErrorText());
                    error = text.isEmpty() ? QStringLiteral("the platform answered without a component")
                                           : DescribeCallbackError(text);
                }
            }
        }
    }

    // The task learns the outcome either way.
    task->SetResult(result);
    if (!result)
        return Failure(error);
    if (result->componentId.empty())
        return Failure(QStringLiteral("the platform answered without a component id"));
    return QJsonObject{{QStringLiteral("event"), QStringLiteral("registered")},
                       {QStringLiteral("componentId"), QString::fromStdWString(task->GetNewId())},
                       {QStringLiteral("name"), QString::fromStdWString(task->GetNewName())},
                       {QStringLiteral("remark"), QString::fromStdWString(task->Remark())},
                       {QStringLiteral("exists"), result->exists}};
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
            return QStringLiteral("the platform at %1 rejected the token (http code - %2)").arg(platform).arg(status);
        }
        if (status == 0) {
            m_platformUnreachable = true;
            return QStringLiteral("cannot reach the platform at %1 (%2)").arg(platform, message);
        }
        return QStringLiteral("the platform at %1 answered http code - %2 (%3)").arg(platform).arg(status).arg(message);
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
                return QStringLiteral("the platform at %1 rejected the token (http code - %2)").arg(platform).arg(code);
            }
            return QStringLiteral("the platform at %1 answered http code - %2").arg(platform).arg(code);
        }
        if (entry.startsWith(QLatin1String("blocking request")) && IsConnectFailure(entry)) {
            m_platformUnreachable = true;
            const int at = entry.indexOf(QLatin1String("failed: "));
            return QStringLiteral("cannot reach the platform at %1 (%2)").arg(platform, at >= 0 ? entry.mid(at + 8) : entry);
        }
    }
    return QStringLiteral("the platform did not register the component");
}

} // namespace kaduhoz::cli
