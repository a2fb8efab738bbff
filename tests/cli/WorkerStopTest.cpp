// A worker told to stop while it ends on its own (its input closed, the
// process on its way out) ends all the same, by its own hand: the stop signal
// meets nothing that is already gone. The coordinator waits for the end of
// every worker it stops, and kills one that does not end: a stopped (or
// stuck) worker cannot hang the command.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "UploadProcess.h"

#include <support/TempFiles.h>

#include <WorkerProtocol.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <csignal>
#include <thread>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

TEST(WorkerStop, AStopWhileTheWorkerEndsOnItsOwnEndsItCleanly)
{
    TempFiles files;
    // No service is asked about a file that is not there.
    const QByteArray input =
        cli::WorkerProtocol::Line(cli::WorkerProtocol::SettingsMessage(cli::Options()))
        + cli::WorkerProtocol::Line(cli::WorkerProtocol::FileMessage(0, files.Root() + QStringLiteral("/gone.kdc")));
    // The signal lands at points spread over the worker's way out, which
    // takes a few tens of milliseconds.
    for (int delayMs = 0; delayMs < 40; ++delayMs) {
        SCOPED_TRACE(delayMs);
        QProcess worker;
        worker.setProcessEnvironment(CleanEnvironment());
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker.start(QStringLiteral(KADUHOZ_UPLOAD_EXE), {QStringLiteral("--worker")});
        ASSERT_TRUE(worker.waitForStarted());
        worker.write(input);
        // Its answer for the file: its stop handling is in place by then.
        bool failed = false;
        while (!failed && (worker.canReadLine() || worker.waitForReadyRead(30000)))
            failed = worker.readLine().contains("\"event\":\"failed\"");
        ASSERT_TRUE(failed);
        worker.closeWriteChannel();
        QThread::msleep(static_cast<unsigned long>(delayMs));
        if (worker.state() == QProcess::Running)
            ::kill(static_cast<pid_t>(worker.processId()), SIGTERM);

        // A guard only: the worker ends at once either way.
        ASSERT_TRUE(worker.waitForFinished(30000)) << "the worker did not end after its stop signal";
        EXPECT_EQ(worker.exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(worker.exitCode() == 0 || worker.exitCode() == 143) << worker.exitCode();
    }
}

#endif

#ifdef __linux__

// The command's child processes: its workers.
QList<QByteArray> ChildrenOf(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    return children.open(QIODevice::ReadOnly) ? children.readAll().simplified().split(' ') : QList<QByteArray>();
}

// Ended (a zombie nobody has reaped yet counts as ended).
bool Ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// Polls `done` for up to 60 s: only a hang runs out of it.
template <typename F>
bool Eventually(F done)
{
    for (int i = 0; i < 600 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
}

struct StuckCase
{
    const char* label;
    bool inCallback;  // stopped while it waits for the platform's answer to the callback
};

void PrintTo(const StuckCase& value, std::ostream* out)
{
    *out << value.label;
}

class StuckWorkerTest : public ::testing::TestWithParam<StuckCase>
{
protected:
    LoopbackPlatform m_platform;
    TempFiles m_files;
};

TEST_P(StuckWorkerTest, AWorkerThatCannotTakeItsStopIsKilledAndTheCommandEnds)
{
    const StuckCase& c = GetParam();
    ASSERT_TRUE(m_platform.Started());
    // The storage holds its answer: the worker is uploading. For the
    // callback, the platform then answers nothing, and the storage goes on.
    devserver::Faults faults;
    faults.storageDelayMs = c.inCallback ? 1500 : 600000;
    m_platform.Server().SetFaults(faults);
    UploadProcess run(QStringList(m_platform.Arguments())
                      << QStringLiteral("--jobs") << QStringLiteral("1") << QStringLiteral("--timeout")
                      << QStringLiteral("5")
                      << QString::fromStdWString(m_files.Write(QStringLiteral("held.kdc"), "held by its storage")));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(Eventually([&] { return m_platform.StoragePosts() > 0; })) << run.OutSoFar().toStdString();
    if (c.inCallback) {
        faults.platformDelayMs = 600000;
        m_platform.Server().SetFaults(faults);
        ASSERT_TRUE(Eventually([&] {
            const auto requests = m_platform.Server().Requests();
            return !requests.empty() && requests.back().method == "POST"
                && requests.back().target.find("/suite/upload") != std::string::npos;
        })) << "the callback is under way";
    }
    const QList<QByteArray> workers = ChildrenOf(run.Pid());
    ASSERT_EQ(workers.size(), 1);
    const qint64 worker = workers[0].toLongLong();
    ASSERT_GT(worker, 0);
    // A stopped process takes no SIGTERM until it goes on.
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);

    run.Signal(SIGTERM);
    // Finish gives up (exit code -1) only after two minutes: a hang.
    const ProcessResult result = run.Finish();
    m_platform.Server().SetFaults({});

    EXPECT_EQ(result.exitCode, 143) << result.All().toStdString();
    EXPECT_TRUE(Ended(worker)) << "the stopped worker outlives the command";
    if (!Ended(worker))
        ::kill(static_cast<pid_t>(worker), SIGKILL);
    EXPECT_TRUE(result.Out().contains(QStringLiteral("interrupted"))) << result.Out().toStdString();
    // A callback cut short may have registered the file.
    EXPECT_EQ(result.Err().contains(QStringLiteral("held.kdc: the worker process did not end within 10 s of its stop; "
                                                   "it was killed during its registration: it may have gone through")),
              c.inCallback)
        << result.Err().toStdString();
    if (!c.inCallback) {
        EXPECT_EQ(m_platform.Components(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stuck, StuckWorkerTest,
                         ::testing::Values(StuckCase{"WhileUploading", false}, StuckCase{"InItsCallback", true}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
