// embed-host: the smallest host of the upload library. It uploads the files
// named on the command line to a project and registers each as a component.
//
//   KADUHOZ_PLATFORM_URL=http://127.0.0.1:8080 KADUHOZ_STORE_URL=http://127.0.0.1:8080/store \
//   KADUHOZ_TOKEN=dev-token ./embed-host part.kdc
//
// The library's environment service reads the two addresses from those
// variables; the token is the host's to hand over.

#include <HostServices/IHozLogger.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTaskManager.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace kaduhoz;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList files = app.arguments().mid(1);
    if (files.isEmpty() || files.first() == QLatin1String("--help")) {
        std::puts("usage: embed-host FILE...   (KADUHOZ_PLATFORM_URL, KADUHOZ_STORE_URL, KADUHOZ_TOKEN)");
        return files.isEmpty() ? 2 : 0;
    }

    IHozLogger::Install(std::make_shared<NullHozLogger>());
    UserService::Get()->SetToken(qEnvironmentVariable("KADUHOZ_TOKEN").toStdWString());
    UploadAgent::Start();

    // Hashing, the store lookup and the storage upload all happen inside this call.
    std::vector<std::wstring> paths;
    for (const QString& file : files)
        paths.push_back(file.toStdWString());
    UploadTaskManager::Get()->AddTaskFromFiles(L"example-project", L"general", paths);

    UploadClient client;
    int failed = 0;
    for (const std::shared_ptr<UploadTask>& task : UploadTaskManager::Get()->GetTasks()) {
        const QString name = QString::fromStdWString(task->TargetName());
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
        if (body.isEmpty()) {  // the upload failed: no callback body
            std::printf("%s: upload failed\n", qPrintable(name));
            ++failed;
            continue;
        }

        CallbackComponentUploadEntiy entity;
        entity.projectId = task->ProjectId();
        entity.categoryCode = task->CategoryCode();
        entity.name = task->TargetName();
        entity.md5 = body.value(QStringLiteral("md5")).toString().toStdWString();
        entity.objectKey = body.value(QStringLiteral("objectKey")).toString().toStdWString();

        // The reply is ours; it finishes through the event loop.
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
            client.CallBackComponentUpload(entity));
        if (!reply) {
            ++failed;
            continue;
        }
        // The reply ends by itself within the library's transfer time-out;
        // the timer makes sure this host cannot wait for ever all the same.
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(reply.get(), &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        if (!reply->IsFinished()) {
            limit.start(UploadSettings::PlatformRequestTimeout() + std::chrono::seconds(10));
            loop.exec();
        }
        if (!reply->IsFinished()) {
            std::printf("%s: callback failed: no answer in time\n", qPrintable(name));
            ++failed;
            continue;
        }

        const std::shared_ptr<ComponentUploadResult> result = reply->Result();
        task->SetResult(result);
        if (result) {
            std::printf("%s: registered as component %s\n", qPrintable(name),
                        qPrintable(QString::fromStdWString(result->componentId)));
        } else {
            std::printf("%s: callback failed: %s\n", qPrintable(name),
                        qPrintable(QString::fromStdWString(reply->ErrorText())));
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
