#include "UploadRun.h"

#include "Console.h"
#include "Report.h"
#include "ToolLogger.h"

#include <ResponseHandlers/ComponentUploadResult.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTaskManager.h>

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <exception>

namespace kaduhoz::cli {

namespace {

// Slots run inside the library's emissions: nothing may leave them.
template <typename F>
void Guarded(F&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        Console::Err(QStringLiteral("kaduhoz-upload: internal error: %1\n").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        Console::Err(QStringLiteral("kaduhoz-upload: internal error\n"));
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

} // namespace

UploadRun::UploadRun(Settings settings, ToolLogger& logger, Display& display)
    : m_settings(std::move(settings)), m_logger(logger), m_display(display)
{
}

UploadRun::~UploadRun() = default;

bool UploadRun::AllRegistered() const
{
    for (const FileRecord& record : m_records) {
        if (record.step != FileRecord::Step::Registered)
            return false;
    }
    return true;
}

void UploadRun::Check(FileRecord& record)
{
    // The library turns any path into a task that fails without a word;
    // the user deserves the reason.
    const QFileInfo info(record.path);
    record.fileName = info.fileName();
    if (!info.exists()) {
        record.error = QStringLiteral("no such file");
    } else if (info.isDir()) {
        record.error = QStringLiteral("is a directory, not a file");
    } else {
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            record.error = QStringLiteral("cannot be read (%1)").arg(file.errorString());
        record.size = info.size();
    }
    if (!record.error.isEmpty()) {
        record.step = FileRecord::Step::Failed;
        record.uploadFailed = true;
    }
}

void UploadRun::Run(const QStringList& files)
{
    m_records.clear();
    m_libraryPaths.clear();
    std::vector<std::wstring> accepted;
    for (const QString& path : files) {
        FileRecord record;
        record.path = path;
        Check(record);
        if (record.step == FileRecord::Step::Failed) {
            Console::Err(QStringLiteral("kaduhoz-upload: %1: %2\n").arg(path, record.error));
            m_libraryPaths.emplace_back();
        } else {
            const QString absolute = QFileInfo(path).absoluteFilePath();
            m_libraryPaths.push_back(absolute);
            accepted.push_back(absolute.toStdWString());
        }
        m_records.push_back(record);
    }
    m_display.Begin(m_records);

    if (!accepted.empty()) {
        UploadTaskManager* manager = UploadTaskManager::Get();
        // Connected before the agent: slots run in the order they were
        // connected, and the agent's own slot uploads the task inside the
        // same emission, so this one sees each task before its upload.
        QObject::connect(manager, &UploadTaskManager::WorkerRequired, &m_context,
                         [this](std::shared_ptr<UploadTask> task) { Guarded([&] { OnWorkerRequired(task); }); });
        UploadAgent::Start();
        manager->AddTaskFromFiles(m_settings.projectId.toStdWString(), m_settings.categoryCode.toStdWString(),
                                  accepted);
        FinishUpload();
    }

    for (size_t i = 0; i < m_records.size(); ++i) {
        if (!m_libraryPaths[i].isEmpty() && !m_records[i].task)
            Fail(i, QStringLiteral("the library did not take the file up"));
    }

    // The client reads the platform's address when it is made.
    m_client = std::make_unique<UploadClient>();
    for (size_t i = 0; i < m_records.size(); ++i) {
        const FileRecord::Step step = m_records[i].step;
        if (step == FileRecord::Step::Uploaded || step == FileRecord::Step::AlreadyStored)
            Register(i);
    }
    m_display.End();
}

void UploadRun::OnWorkerRequired(const std::shared_ptr<UploadTask>& task)
{
    FinishUpload();
    if (!task)
        return;
    // Tasks come in the order of the files; the same path may come twice.
    const QString path = QString::fromStdWString(task->FilePath());
    size_t index = m_records.size();
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (!m_records[i].task && m_libraryPaths[i] == path) {
            index = i;
            break;
        }
    }
    if (index == m_records.size())
        return;  // not one of ours

    FileRecord& record = m_records[index];
    record.task = task;
    record.step = FileRecord::Step::Checking;
    record.fileName = QString::fromStdWString(task->TargetName());
    record.size = static_cast<qint64>(task->FileSize());
    record.sizeText = QString::fromStdWString(task->FileSizeStr('K', 2));
    record.logMark = m_logger.ErrorCount();
    m_current = static_cast<int>(index);

    UploadTask* raw = task.get();
    QObject::connect(raw, &UploadTask::OnStateChanged, &m_context,
                     [this, index](const UploadTask::TaskState&, const UploadTask::TaskState& newState) {
                         Guarded([&] {
                             // A failure is shown once its reason is known, when
                             // the upload call is over.
                             FileRecord& changed = m_records[index];
                             if (newState == UploadTask::Uploading && !changed.Done()) {
                                 changed.step = FileRecord::Step::Uploading;
                                 Show(index);
                             }
                         });
                     });
    QObject::connect(raw, &UploadTask::OnProgressChanged, &m_context,
                     [this, index, raw](const float&, const float& newProgress) {
                         Guarded([&] {
                             // Full progress without a post: the store knew the bytes.
                             if (newProgress >= 1.0f && raw->State() == UploadTask::Waiting) {
                                 m_records[index].alreadyStored = true;
                                 m_records[index].step = FileRecord::Step::AlreadyStored;
                                 Show(index);
                             }
                         });
                     });
    QObject::connect(raw, &UploadTask::Finished, &m_context,
                     [this, index](std::shared_ptr<ComponentUploadResult> result) {
                         Guarded([&] { OnFinished(index, result); });
                     });
    Show(index);
}

void UploadRun::FinishUpload()
{
    if (m_current < 0)
        return;
    const size_t index = static_cast<size_t>(m_current);
    m_current = -1;
    FileRecord& record = m_records[index];
    const std::shared_ptr<UploadTask>& task = record.task;

    if (task->State() == UploadTask::Failed) {
        record.uploadFailed = true;
        record.alreadyStored = false;
        Fail(index, DescribeUploadFailure(m_logger.ErrorsSince(record.logMark)));
        return;
    }
    const QByteArray body = QByteArray::fromStdString(task->GetBodyDataString());
    if (body.isEmpty()) {
        record.uploadFailed = true;
        Fail(index, QStringLiteral("the library prepared no callback body"));
        return;
    }
    const QJsonObject fields = QJsonDocument::fromJson(body).object();
    record.md5 = JsonText(fields, "md5");
    record.objectKey = JsonText(fields, "objectKey");
    if (task->State() == UploadTask::Uploading) {
        record.uploaded = true;
        record.step = FileRecord::Step::Uploaded;
    } else {
        record.alreadyStored = true;
        record.step = FileRecord::Step::AlreadyStored;
    }
    Show(index);
}

void UploadRun::Register(size_t index)
{
    FileRecord& record = m_records[index];
    const std::shared_ptr<UploadTask> task = record.task;

    // The record the platform wants, from the task and its callback body.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    CallbackComponentUploadEntiy entity;
    entity.projectId = task->ProjectId();
    entity.categoryCode = JsonText(body, "categoryCode", task->CategoryCode()).toStdWString();
    entity.name = JsonText(body, "name", task->TargetName()).toStdWString();
    entity.md5 = record.md5.toStdWString();
    entity.objectKey = record.objectKey.toStdWString();
    entity.yilProjectAppName = JsonText(body, "yilProjectAppName", task->YilProjectAppName()).toStdWString();
    entity.yilProjectAppVersion = JsonText(body, "yilProjectAppVersion", task->YilProjectAppVersion()).toStdWString();

    record.step = FileRecord::Step::Registering;
    Show(index);

    const int mark = m_logger.ErrorCount();
    std::shared_ptr<ComponentUploadResult> result;
    QString error;
    if (m_settings.blocking) {
        result = m_client->CallBackComponentUploadByHttp(entity);
        if (!result)
            error = DescribeBlockingFailure(m_logger.ErrorsSince(mark));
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
            timer.start(m_settings.timeoutSeconds * 1000);
            if (!reply->IsFinished())
                loop.exec();
            if (!reply->IsFinished()) {
                m_platformUnreachable = true;
                error = QStringLiteral("no answer from the platform at %1 within %2 s")
                            .arg(m_settings.platformUrl)
                            .arg(m_settings.timeoutSeconds);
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

    // The task learns the outcome either way; Finished updates the record.
    task->SetResult(result);
    if (!result)
        Fail(index, error);
    else if (result->componentId.empty())
        Fail(index, QStringLiteral("the platform answered without a component id"));
}

void UploadRun::OnFinished(size_t index, const std::shared_ptr<ComponentUploadResult>& result)
{
    if (!result)
        return;
    FileRecord& record = m_records[index];
    record.componentId = QString::fromStdWString(record.task->GetNewId());
    record.registeredName = QString::fromStdWString(record.task->GetNewName());
    record.remark = QString::fromStdWString(record.task->Remark());
    record.exists = result->exists;
    if (!record.componentId.isEmpty()) {
        record.step = FileRecord::Step::Registered;
        record.error.clear();
    }
    Show(index);
}

void UploadRun::Fail(size_t index, const QString& error)
{
    m_records[index].step = FileRecord::Step::Failed;
    m_records[index].error = error;
    Show(index);
}

void UploadRun::Show(size_t index)
{
    m_display.Update(m_records, index);
}

QString UploadRun::DescribeUploadFailure(const QStringList& errors)
{
    if (errors.isEmpty())
        return QStringLiteral("the upload failed");
    for (const QString& entry : errors) {
        if (entry.startsWith(QLatin1String("store service request failed")) && IsConnectFailure(ReasonOf(entry))) {
            m_storeUnreachable = true;
            return QStringLiteral("cannot reach the store service at %1 (%2)").arg(m_settings.storeUrl, ReasonOf(entry));
        }
    }
    return errors.last();
}

QString UploadRun::DescribeCallbackError(const QString& error)
{
    // The transport error as the library words it:
    // "request error:http code - 401, message - ...".
    static const QRegularExpression transport(QStringLiteral("http code - (\\d+), message - (.*)$"));
    const QRegularExpressionMatch match = transport.match(error);
    if (match.hasMatch()) {
        const int status = match.captured(1).toInt();
        const QString message = match.captured(2);
        if (status == 401 || status == 403) {
            m_tokenRejected = true;
            return QStringLiteral("the platform at %1 rejected the token (http code - %2)")
                .arg(m_settings.platformUrl)
                .arg(status);
        }
        if (status == 0) {
            m_platformUnreachable = true;
            return QStringLiteral("cannot reach the platform at %1 (%2)").arg(m_settings.platformUrl, message);
        }
        return QStringLiteral("the platform at %1 answered http code - %2 (%3)")
            .arg(m_settings.platformUrl)
            .arg(status)
            .arg(message);
    }
    // "internal request error: custom code - <code>, message - <message>"
    static const QRegularExpression refused(QStringLiteral("custom code - (.*), message - (.*)$"));
    const QRegularExpressionMatch refusal = refused.match(error);
    if (refusal.hasMatch())
        return QStringLiteral("the platform refused the component: %1 (%2)").arg(refusal.captured(2), refusal.captured(1));
    return error;
}

QString UploadRun::DescribeBlockingFailure(const QStringList& errors)
{
    static const QRegularExpression status(QStringLiteral("answered with http code (\\d+)"));
    for (const QString& entry : errors) {
        const QRegularExpressionMatch match = status.match(entry);
        if (match.hasMatch()) {
            const int code = match.captured(1).toInt();
            if (code == 401 || code == 403) {
                m_tokenRejected = true;
                return QStringLiteral("the platform at %1 rejected the token (http code - %2)")
                    .arg(m_settings.platformUrl)
                    .arg(code);
            }
            return QStringLiteral("the platform at %1 answered http code - %2").arg(m_settings.platformUrl).arg(code);
        }
        if (entry.startsWith(QLatin1String("blocking request")) && IsConnectFailure(entry)) {
            m_platformUnreachable = true;
            const int at = entry.indexOf(QLatin1String("failed: "));
            return QStringLiteral("cannot reach the platform at %1 (%2)")
                .arg(m_settings.platformUrl, at >= 0 ? entry.mid(at + 8) : entry);
        }
    }
    return QStringLiteral("the platform did not register the component");
}

} // namespace kaduhoz::cli
