// --max-time: a file whose storage never answers is given up within its
// budget, across its attempts and pauses, not after each attempt's --timeout;
// and the live line says which attempt is under way once a retry's pause is
// over, instead of a "retrying in" that is no longer true.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace kaduhoz::test {
namespace {

// Every storage POST waits two minutes for its answer.
void StallStorage(LoopbackPlatform& platform)
{
    devserver::Faults faults;
    faults.storageDelayMs = 120000;
    platform.Server().SetFaults(faults);
}

TEST(TimeBudget, EndsAStalledFileWithinItsBudget)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    StallStorage(platform);
    TempFiles files;
    const QString file = QString::fromStdWString(files.Write(QStringLiteral("stalled.kdc"), "stalled bytes"));

    QElapsedTimer clock;
    clock.start();
    const ProcessResult run = RunUpload(QStringList(platform.Arguments())
                                        << QStringLiteral("--max-time") << QStringLiteral("2.5") << QStringLiteral("--json")
                                        << file);
    const qint64 took = clock.elapsed();

    EXPECT_EQ(run.exitCode, 1) << run.All().toStdString();
    const QJsonObject task = run.Json().value(QStringLiteral("tasks")).toArray().at(0).toObject();
    EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("failed")) << run.Out().toStdString();
    EXPECT_TRUE(task.value(QStringLiteral("error")).toString().startsWith(
        QStringLiteral("gave up after --max-time 2.5 s (attempt 1 of 4)")))
        << task.value(QStringLiteral("error")).toString().toStdString();
    EXPECT_EQ(platform.Components(), 0u);
    // A guard against each attempt's 60 s, not a measure.
    EXPECT_LT(took, 40000);
}

#ifndef _WIN32
TEST(TimeBudget, LiveLineShowsTheAttemptUnderWayAfterTheRetrysPause)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    StallStorage(platform);
    TempFiles files;
    files.Write(QStringLiteral("stalled.kdc"), "stalled bytes");

    // The first attempt waits out its 6 s; the second stalls until the
    // budget ends it, 5 s later.
    const ProcessResult run = RunUploadInTerminal(
        QStringList(platform.Arguments()) << QStringLiteral("--timeout") << QStringLiteral("6")
                                          << QStringLiteral("--max-time") << QStringLiteral("11")
                                          << QStringLiteral("stalled.kdc"),
        150, 20, files.Root());

    EXPECT_EQ(run.exitCode, 1) << run.Out().toStdString();
    const QString out = run.Out();
    const int retrying = out.lastIndexOf(QRegularExpression(QStringLiteral("retrying in \\S+ s \\(attempt 2 of 4\\)")));
    ASSERT_GE(retrying, 0) << out.toStdString();
    const QRegularExpression stalled(QStringLiteral("attempt 2 of 4, stalled \\d+ s"));
    EXPECT_TRUE(out.indexOf(stalled, retrying) > retrying) << out.toStdString();
    // The note of a third attempt never came.
    EXPECT_FALSE(out.contains(QStringLiteral("attempt 3 of 4"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("gave up after"))) << out.toStdString();
}
#endif

} // namespace
} // namespace kaduhoz::test
