// The coordinator's side of the worker pipe: a report line is read whole up
// to its cap, and a worker that goes past it is ended and its file fails; the
// worker's logger keeps a bounded list of errors.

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
