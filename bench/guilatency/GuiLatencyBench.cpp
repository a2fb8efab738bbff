// bench_guilatency MODE FILE: uploads FILE to an embedded emulator while a
// 10 ms timer runs on the main (GUI) thread, and prints the gaps between its
// ticks as "key value" lines. MODE "thread": the library lives on a QThread
// of its own and the main thread gets the task's signals queued; "gui": the
// library runs on the main thread, as a host without a thread would.

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kaduhoz;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3 || (arguments[1] != QLatin1String("thread") && arguments[1] != QLatin1String("gui"))) {
        std::fprintf(stderr, "usage: bench_guilatency thread|gui FILE\n");
        return 2;
    }
    const bool onThread = arguments[1] == QLatin1String("thread");
    const std::wstring path = arguments[2].toStdWString();

    devserver::DevServer server;
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "emulator: %s\n", qPrintable(error));
        return 1;
    }
    IHozLogger::Install(std::make_shared<NullHozLogger>());
    EnvService::SetStoreServiceEndPoint(server.StoreUrl().toStdWString());
    UploadSettings::SetTransferProgress(true);

    QThread libraryThread;
    QObject home;  // the library's objects are made through it, on its thread
    if (onThread) {
        home.moveToThread(&libraryThread);
        libraryThread.start();
    }

    std::vector<qint64> gaps;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        gaps.push_back(sinceTick.restart());
    });

    bool stored = false;
    int queuedSignals = 0;
    QElapsedTimer uploadTime;
    tick.start(10);
    sinceTick.start();
    uploadTime.start();
    QMetaObject::invokeMethod(&home, [&] {
        UploadAgent::Start();
        auto task = std::make_shared<UploadTask>(L"bench", L"general", path, nullptr);
        QObject::connect(task.get(), &UploadTask::OnProgressChanged, &app,
                         [&](const float&, const float&) { ++queuedSignals; }, Qt::QueuedConnection);
        UploadTaskManager::Get()->AddTasks({task});
        const bool ok = !task->GetBodyDataString().empty();
        const qint64 ms = uploadTime.elapsed();
        QMetaObject::invokeMethod(&app, [&, ok, ms] {
            stored = ok;
            gaps.push_back(sinceTick.elapsed());  // since the last tick, which may be the start
            tick.stop();
            std::printf("mode %s\nupload_ms %lld\n", onThread ? "thread" : "gui", static_cast<long long>(ms));
            app.quit();
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    app.exec();
    libraryThread.quit();
    libraryThread.wait();

    if (!stored) {
        std::fprintf(stderr, "the upload failed\n");
        return 1;
    }
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) { return gaps.empty() ? 0 : gaps[static_cast<size_t>(q * (gaps.size() - 1))]; };
    std::printf("ticks %zu\nlongest_gap_ms %lld\np99_gap_ms %lld\nmedian_gap_ms %lld\nprogress_signals %d\n",
                gaps.size(), static_cast<long long>(gaps.empty() ? 0 : gaps.back()),
                static_cast<long long>(at(0.99)), static_cast<long long>(at(0.5)), queuedSignals);
    return 0;
}
