// The coordinator's side of the worker pipe: a report line is read whole up
// to its cap, and a worker that goes past it is ended and its file fails; the
// worker's logger keeps a bounded list of errors; a worker told to stop that
// does not end is killed, after a grace that is longer during its callback.

#include <support/TempFiles.h>

#include <ToolLogger.h>
#include <WorkerPool.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <ostream>

namespace kaduhoz::test {
namespace {

using cli::ToolLogger;
using cli::WorkerPool;

#ifndef _WIN32

struct LineCase
{
    const char* label;
    const char* script;  // the worker's output after it read its settings and a file
    int events;          // lines taken as events
    const char* ended;   // part of why the pool says the worker ended
};

void PrintTo(const LineCase& value, std::ostream* out)
{
    *out << value.label;
}

class WorkerLineTest : public ::testing::TestWithParam<LineCase>
{
protected:
    TempFiles m_files;
};

TEST_P(WorkerLineTest, TakesLinesUpToTheCap)
{
    const LineCase& c = GetParam();
    const QString program = QString::fromStdWString(m_files.Write(
        QStringLiteral("worker.sh"),
        QByteArray("#!/bin/sh\nread settings\nread file\n") + c.script + "\n"));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    int events = 0;
    int endedFile = -2;
    QString why;
    QEventLoop loop;
    WorkerPool::Callbacks callbacks;
    callbacks.event = [&](int, const QJsonObject&) { ++events; };
    callbacks.ended = [&](int, int file, const QString& reason) {
        endedFile = file;
        why = reason;
        loop.quit();
    };
    WorkerPool pool(program, QByteArray("{}\n"), callbacks);
    QString error;
    ASSERT_TRUE(pool.Start(1, &error)) << error.toStdString();
    pool.Give(0, 0, QStringLiteral("/dev/null"));
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(60000);
    loop.exec();

    EXPECT_EQ(events, c.events);
    EXPECT_EQ(endedFile, 0);
    EXPECT_TRUE(why.contains(QLatin1String(c.ended))) << why.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WorkerLineTest,
    ::testing::Values(
        LineCase{"LongLineUnderTheCap",
                 "printf '{\"i\":0,\"event\":\"progress\",\"pad\":\"'; head -c 900000 /dev/zero | tr '\\000' x; "
                 "printf '\"}\\n'; exit 0",
                 1, "exit status 0"},
        LineCase{"EndlessLineEndsTheWorker", "head -c 3000000 /dev/zero | tr '\\000' x; sleep 60", 0,
                 "report line over 1 MiB"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.label; });

struct StopCase
{
    const char* label;
    const char* script;      // the worker's way with its file and the stop signal
    int inCallbackFrom;      // the pool's ask from which the coordinator says it is in
                             // its callback (1: from the stop on); 0: never
    int registeringGraceMs;
    const char* ended;       // part of why the pool says the worker ended
};

void PrintTo(const StopCase& value, std::ostream* out)
{
    *out << value.label;
}

class WorkerStopGraceTest : public ::testing::TestWithParam<StopCase>
{
protected:
    TempFiles m_files;
};

TEST_P(WorkerStopGraceTest, AWorkerThatDoesNotEndIsKilled)
{
    const StopCase& c = GetParam();
    const QString program = QString::fromStdWString(m_files.Write(
        QStringLiteral("worker.sh"), QByteArray("#!/bin/sh\n") + c.script + "\n"));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    bool ended = false;
    QString why;
    QEventLoop loop;
    WorkerPool::Callbacks callbacks;
    callbacks.event = [&](int, const QJsonObject&) { loop.quit(); };
    callbacks.ended = [&](int, int, const QString& reason) {
        ended = true;
        why = reason;
        loop.quit();
    };
    WorkerPool pool(program, QByteArray("{}\n"), callbacks);
    QString error;
    ASSERT_TRUE(pool.Start(1, &error)) << error.toStdString();
    pool.Give(0, 0, QStringLiteral("/dev/null"));
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(60000);
    // Its first line: its signal handling is in place.
    loop.exec();
    ASSERT_FALSE(ended) << why.toStdString();

    int asks = 0;
    pool.Terminate([&](int) { return c.inCallbackFrom > 0 && ++asks >= c.inCallbackFrom; }, c.registeringGraceMs);
    if (!ended)
        loop.exec();

    EXPECT_TRUE(ended) << "the pool still waits for its worker";
    EXPECT_FALSE(pool.AnyAlive());
    EXPECT_TRUE(why.contains(QLatin1String(c.ended))) << why.toStdString();
}

// A worker deaf to SIGTERM: its own process, execed, ignores it.
constexpr const char* kDeaf = "trap '' TERM; read settings; read file; echo '{\"i\":0,\"event\":\"uploading\"}'; "
                              "exec sleep 600";
// A callback that takes 3 s to end after the stop.
constexpr const char* kSlowCallback = "trap 'sleep 3; kill $!; exit 0' TERM; read settings; read file; "
                                      "echo '{\"i\":0,\"event\":\"registering\"}'; sleep 600 >/dev/null & wait";

INSTANTIATE_TEST_SUITE_P(
    Stops, WorkerStopGraceTest,
    ::testing::Values(
        StopCase{"DeafOutsideACallbackIsKilledAfterTheShortGrace", kDeaf, 0, 600000, "within 2 s of its stop"},
        StopCase{"DeafInACallbackIsKilledAfterTheCallbacksGrace", kDeaf, 1, 3000, "within 3 s of its stop"},
        // Longer than the short grace, well within its own.
        StopCase{"ACallbackThatEndsWithinItsGraceIsNotCut", kSlowCallback, 1, 60000, "exit status 0"},
        // Its upload ended as the stop came: the callback it began counts.
        StopCase{"ACallbackBegunAfterTheStopIsNotCut", kSlowCallback, 2, 60000, "exit status 0"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.label; });

#endif

TEST(ToolLoggerErrors, KeepsTheLatestOfAFileAndForgetsThemForTheNext)
{
    ToolLogger logger(false, false);
    const int written = 10 * ToolLogger::kKeptErrors;
    for (int i = 0; i < written; ++i)
        logger.LogError(HozLogObject(QStringLiteral("error %1").arg(i)));

    EXPECT_EQ(logger.ErrorCount(), written);
    const QStringList kept = logger.ErrorsSince(0);
    ASSERT_EQ(kept.size(), ToolLogger::kKeptErrors);
    EXPECT_EQ(kept.last(), QStringLiteral("error %1").arg(written - 1));
    EXPECT_EQ(logger.ErrorsSince(written - 3),
              (QStringList{QStringLiteral("error %1").arg(written - 3), QStringLiteral("error %1").arg(written - 2),
                           QStringLiteral("error %1").arg(written - 1)}));

    logger.Forget();
    logger.LogError(HozLogObject(QStringLiteral("next file")));
    EXPECT_EQ(logger.ErrorsSince(0), QStringList{QStringLiteral("next file")});
}

} // namespace
} // namespace kaduhoz::test
