// A worker told to stop while it ends on its own (its input closed, the
// process on its way out) ends all the same, by its own hand: the stop signal
// meets nothing that is already gone. The coordinator waits for the end of
// every worker it stops, so a worker that did not end would hang the command.

#include "CliProcess.h"

#include <support/TempFiles.h>

#include <WorkerProtocol.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>

#include <csignal>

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

} // namespace
} // namespace kaduhoz::test
