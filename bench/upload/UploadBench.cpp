// bench_upload STORE_URL FILE: one DoWork for FILE with the store service at
// STORE_URL. Prints the outcome, the time DoWork took and the peak resident
// memory of the process; exits non-zero unless the upload succeeded.
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <UploadTask/UploadTask.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadWorker/UploadWorker.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_upload STORE_URL FILE\n");
        return 2;
    }
    kaduhoz::IHozLogger::Install(std::make_shared<kaduhoz::NullHozLogger>());
    kaduhoz::EnvService::SetStoreServiceEndPoint(QString::fromLocal8Bit(argv[1]).toStdWString());
    kaduhoz::UploadSettings::SetStorageTimeout(std::chrono::minutes(5));

    auto task = std::make_shared<kaduhoz::UploadTask>(L"bench", L"beam", QString::fromLocal8Bit(argv[2]).toStdWString());
    kaduhoz::UploadWorker worker;
    QElapsedTimer timer;
    timer.start();
    worker.DoWork(task);
    const qint64 elapsedMs = timer.elapsed();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const bool uploaded = task->State() == kaduhoz::UploadTask::Uploading && !task->GetBodyDataString().empty();
    std::printf("state=%d uploaded=%d dowork_ms=%lld maxrss_kib=%ld\n", static_cast<int>(task->State()),
                uploaded ? 1 : 0, static_cast<long long>(elapsedMs), usage.ru_maxrss);
    return uploaded ? 0 : 1;
}
