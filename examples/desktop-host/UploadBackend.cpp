#include "UploadBackend.h"

#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTaskManager.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QTimer>

#include <chrono>
#include <utility>

using namespace kaduhoz;

UploadBackend::UploadBackend(Services services) : m_services(std::move(services))
{
    // Queued delivery copies the arguments: their types must be known by name.
    qRegisterMetaType<std::shared_ptr<UploadTask>>("std::shared_ptr<kaduhoz::UploadTask>");
    qRegisterMetaType<UploadTask::TaskState>("kaduhoz::UploadTask::TaskState");
}

void UploadBackend::Start()
{
    EnvService::SetRybStructureEndPoint(m_services.platformUrl.toStdWString());
    EnvService::SetStoreServiceEndPoint(m_services.storeUrl.toStdWString());
    UserService::Get()->SetToken(m_services.token.toStdWString());
    UploadSettings::SetTransferProgress(true);  // the rows show bytes sent
    UploadSettings::SetProxyFromEnvironment(true);  // the office's proxy, as for the desktop's other programs
    // The managers belong to the thread that makes them: this one.
    UploadAgent::Start();
    UploadTaskManager::Get();
}

void UploadBackend::AddFiles(const QStringList& paths)
{
    for (const QString& path : paths) {
        auto task = std::make_shared<UploadTask>(m_services.projectId.toStdWString(),
                                                 m_services.categoryCode.toStdWString(), path.toStdWString(), nullptr);
        m_pending.push_back(task);
        emit TaskCreated(task);
    }
    QMetaObject::invokeMethod(this, &UploadBackend::RunNext, Qt::QueuedConnection);
}

void UploadBackend::RunNext()
{
    // The callback's wait runs the event loop: a nested call finds us busy.
    if (m_running || m_pending.empty())
        return;
    m_running = true;
    const std::shared_ptr<UploadTask> task = m_pending.front();
    m_pending.pop_front();
    emit TaskStarted(task);
    // Hashing, the store lookup and the storage POST happen inside this call;
    // a task cancelled before it gets here fails without starting.
    UploadTaskManager::Get()->AddTasks({task});
    QString detail;
    const bool registered = Register(task, detail);
    emit TaskEnded(task, registered, detail);
    m_running = false;
    // One file per turn of the event loop, so that new files and cancels get in between.
    if (!m_pending.empty())
        QMetaObject::invokeMethod(this, &UploadBackend::RunNext, Qt::QueuedConnection);
}

bool UploadBackend::Register(const std::shared_ptr<UploadTask>& task, QString& detail)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    if (task->State() == UploadTask::Failed || body.isEmpty()) {
        const QString reason = QString::fromStdWString(task->FailureReason());
        detail = reason.isEmpty() ? QStringLiteral("the upload failed") : reason;
        return false;
    }
    CallbackComponentUploadEntiy entity;
    entity.projectId = task->ProjectId();
    entity.categoryCode = task->CategoryCode();
    entity.name = task->TargetName();
    entity.md5 = body.value(QStringLiteral("md5")).toString().toStdWString();
    entity.objectKey = body.value(QStringLiteral("objectKey")).toString().toStdWString();

    UploadClient client;
    std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
        client.CallBackComponentUpload(entity));  // ours to delete
    if (!reply) {
        detail = QStringLiteral("the callback could not be sent");
        return false;
    }
    QEventLoop loop;
    QTimer limit;  // the reply ends by itself; this only bounds our own wait
    limit.setSingleShot(true);
    QObject::connect(reply.get(), &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!reply->IsFinished()) {
        limit.start(UploadSettings::PlatformRequestTimeout() + std::chrono::seconds(10));
        loop.exec();
    }
    const std::shared_ptr<ComponentUploadResult> result = reply->IsFinished() ? reply->Result() : nullptr;
    task->SetResult(result);
    if (!result || result->componentId.empty()) {
        const QString error = reply->IsFinished() ? QString::fromStdWString(reply->ErrorText()) : QString();
        detail = error.isEmpty() ? QStringLiteral("the platform registered nothing") : error;
        return false;
    }
    detail = QString::fromStdWString(result->componentId);
    if (!task->Remark().empty())
        detail += QStringLiteral(" (") + QString::fromStdWString(task->Remark()) + QLatin1Char(')');
    return true;
}
