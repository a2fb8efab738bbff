// bench_upload STORE_URL FILE [FILE...]: one DoWork per FILE, in turn, on one
// worker with the store service at STORE_URL. Prints a line per file with the
// outcome, the time DoWork took, the CPU time it took (user + system, of the
// whole process meanwhile) and the peak resident memory of the process so far;
// exits non-zero unless every upload succeeded.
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

namespace {

long long CpuMicroseconds(const rusage& usage)
{
    return (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL
           + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_upload STORE_URL FILE [FILE...]\n");
        return 2;
    }
    kaduhoz::IHozLogger::Install(std::make_shared<kaduhoz::NullHozLogger>());
    kaduhoz::EnvService::SetStoreServiceEndPoint(QString::fromLocal8Bit(argv[1]).toStdWString());
    kaduhoz::UploadSettings::SetStorageTimeout(std::chrono::minutes(5));

    kaduhoz::UploadWorker worker;
    bool all = true;
    for (int i = 2; i < argc; ++i) {
        auto task =
            std::make_shared<kaduhoz::UploadTask>(L"bench", L"beam", QString::fromLocal8Bit(argv[i]).toStdWString());
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        QElapsedTimer timer;
        timer.start();
        worker.DoWork(task);
        const qint64 elapsedMs = timer.elapsed();

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const bool uploaded =
            task->State() == kaduhoz::UploadTask::Uploading && !task->GetBodyDataString().empty();
        all = all && uploaded;
        std::printf("state=%d uploaded=%d dowork_ms=%lld cpu_ms=%.1f maxrss_kib=%ld\n", static_cast<int>(task->State()),
                    uploaded ? 1 : 0, static_cast<long long>(elapsedMs),
                    static_cast<double>(CpuMicroseconds(usage) - CpuMicroseconds(before)) / 1000.0, usage.ru_maxrss);
    }
    return all ? 0 : 1;
}
