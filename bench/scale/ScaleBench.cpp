// Throughput of the whole upload path and of the queue on its own.
//
//   bench_scale agent [--files N] [--store URL] [--http-threads T] [--callback PLATFORM]
//       N files of 4 KiB through UploadAgent::Start + AddTaskFromFiles against
//       the emulator at URL (its /store base), or an in-process one; with T,
//       the HTTP library's pool has T threads (UploadSettings::SetHttpThreadPoolSize).
//       With --callback, one file at a time, each registered with the platform
//       at PLATFORM (the emulator's base, token dev-token) by a ComponentCallback
//       on one UploadClient kept for the run, as a host that keeps its client.
//   bench_scale queue [--tasks N]...
//       N ready-made tasks through AddTasks and ClearTasks with no agent, so
//       only the queue's own work is timed; give several sizes to see it scale.
//
// Figures go to stdout as "key value" lines that bench/scale/run.sh reads.

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <HostServices/UserService.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/ComponentCallback.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace kaduhoz;
using Clock = std::chrono::steady_clock;

namespace {

// The callback body is still built and logged for every file; only the info
// entries are dropped instead of flooding the terminal. Errors still show.
class QuietLogger : public StderrHozLogger
{
public:
    void LogInfo(const HozLogObject&) override {}
    void LogDebug(const HozLogObject&) override {}
};

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 4 KiB that differ from file to file, so every one is a new object.
QByteArray FileBytes(int index)
{
    QByteArray bytes = QByteArray::number(index).rightJustified(12, '0');
    bytes.append(QByteArray(4096 - bytes.size(), 'k'));
    return bytes;
}

// Registers the task's file through the kept client and tells the task;
// false when it is not registered.
bool Register(UploadTask& task, const std::shared_ptr<UploadClient>& client)
{
    ComponentCallback callback(ComponentCallback::EntityOf(task));
    callback.SetClient(client);
    QEventLoop wait;
    QObject::connect(&callback, &ComponentCallback::Finished, &wait, &QEventLoop::quit);
    callback.Start();
    if (!callback.IsFinished())
        wait.exec();
    task.SetResult(callback.Last().result);  // as a host tells the task
    if (callback.Result() != ComponentCallback::Ending::Registered) {
        std::fprintf(stderr, "callback failed: %s\n", qPrintable(callback.Reason()));
        return false;
    }
    return true;
}

int RunAgent(int count, const QString& storeUrl, const QString& platformUrl)
{
    std::unique_ptr<devserver::DevServer> ownServer;
    QString store = storeUrl;
    if (store.isEmpty()) {
        ownServer = std::make_unique<devserver::DevServer>();
        QString error;
        if (!ownServer->Start(&error)) {
            std::fprintf(stderr, "cannot start the emulator: %s\n", qPrintable(error));
            return 1;
        }
        store = ownServer->StoreUrl();
    }
    EnvService::SetStoreServiceEndPoint(store.toStdWString());

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::vector<std::wstring> paths;
    paths.reserve(static_cast<size_t>(count));
    const QString prefix = QString::number(QCoreApplication::applicationPid());
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("lib-%1-%2.kdc").arg(prefix).arg(i));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(prefix.toLatin1() + FileBytes(i)) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        paths.push_back(path.toStdWString());
    }

    UploadAgent::Start();
    UploadTaskManager* queue = UploadTaskManager::Get();
    const auto uploadedTask = [](const UploadTask& task) {
        return task.State() == UploadTask::Uploading && !task.GetBodyDataString().empty();
    };
    double seconds = 0;
    if (platformUrl.isEmpty()) {
        const Clock::time_point start = Clock::now();
        queue->AddTaskFromFiles(L"bench", L"bench", paths);
        seconds = SecondsSince(start);
        int uploaded = 0;
        for (const auto& task : queue->GetTasks())
            uploaded += uploadedTask(*task) ? 1 : 0;
        if (uploaded != count) {
            std::fprintf(stderr, "only %d of %d files were uploaded\n", uploaded, count);
            return 1;
        }
    } else {
        EnvService::SetRybStructureEndPoint(platformUrl.toStdWString());
        UserService::Get()->SetToken(L"dev-token");
        const auto client = std::make_shared<UploadClient>();
        const Clock::time_point start = Clock::now();
        for (const std::wstring& path : paths) {
            queue->AddTaskFromFiles(L"bench", L"bench", {path});
            const std::vector<std::shared_ptr<UploadTask>> tasks = queue->GetTasks();
            if (tasks.size() != 1 || !uploadedTask(*tasks.front())) {
                std::fprintf(stderr, "%s was not uploaded\n", qPrintable(QString::fromStdWString(path)));
                return 1;
            }
            if (!Register(*tasks.front(), client))
                return 1;
            queue->ClearTasks();
        }
        seconds = SecondsSince(start);
    }
    std::printf("agent_files %d\n", count);
    std::printf("agent_seconds %.3f\n", seconds);
    std::printf("agent_files_per_second %.1f\n", count / seconds);
    std::printf("agent_ms_per_file %.3f\n", 1000.0 * seconds / count);
    return 0;
}

int RunQueue(const std::vector<int>& sizes)
{
    UploadTaskManager* queue = UploadTaskManager::Get();
    for (int count : sizes) {
        std::vector<std::shared_ptr<UploadTask>> tasks;
        tasks.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            tasks.push_back(std::make_shared<UploadTask>(L"bench", L"bench", std::wstring(), nullptr));

        const Clock::time_point added = Clock::now();
        queue->AddTasks(tasks);
        const double addSeconds = SecondsSince(added);
        if (queue->GetTasks().size() != tasks.size()) {
            std::fprintf(stderr, "the queue holds %zu of %d tasks\n", queue->GetTasks().size(), count);
            return 1;
        }
        const Clock::time_point cleared = Clock::now();
        queue->ClearTasks();
        const double clearSeconds = SecondsSince(cleared);

        std::printf("queue_tasks %d add_seconds %.4f add_us_per_task %.3f clear_seconds %.4f clear_us_per_task %.3f\n",
                    count, addSeconds, 1e6 * addSeconds / count, clearSeconds, 1e6 * clearSeconds / count);
    }
    return 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_scale agent [--files N] [--store URL] [--http-threads T] [--callback PLATFORM]\n"
                         "       bench_scale queue [--tasks N]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    IHozLogger::Install(std::make_shared<QuietLogger>());
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return Usage();

    int files = 10000;
    QString store;
    QString platform;
    int httpThreads = 0;
    std::vector<int> sizes;
    for (int i = 2; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        bool ok = true;
        if (args[i] == QLatin1String("--files") && hasValue)
            files = args[++i].toInt(&ok);
        else if (args[i] == QLatin1String("--tasks") && hasValue)
            sizes.push_back(args[++i].toInt(&ok));
        else if (args[i] == QLatin1String("--store") && hasValue)
            store = args[++i];
        else if (args[i] == QLatin1String("--callback") && hasValue)
            platform = args[++i];
        else if (args[i] == QLatin1String("--http-threads") && hasValue)
            httpThreads = args[++i].toInt(&ok);
        else
            return Usage();
        if (!ok)
            return Usage();
    }

    if (httpThreads != 0 && !UploadSettings::SetHttpThreadPoolSize(httpThreads)) {
        std::fprintf(stderr, "cannot give the HTTP pool %d threads\n", httpThreads);
        return 2;
    }
    if (args[1] == QLatin1String("agent"))
        return files > 0 ? RunAgent(files, store, platform) : Usage();
    if (args[1] == QLatin1String("queue")) {
        if (sizes.empty())
            sizes = {10000, 100000};
        for (int size : sizes) {
            if (size <= 0)
                return Usage();
        }
        return RunQueue(sizes);
    }
    return Usage();
}
