// Short-lived hosts after a failed exchange end, every one: a lookup whose
// TLS handshake stalls and times out, then the return from main, while the
// HTTP library's pool thread may still hold the handshake.

#include <client/ScriptedServer.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(ExitTest, HostsEndAfterAHandshakeThatTimedOut)
{
    // Takes each connection and never answers: the handshake stalls.
    kaduhoz::test::ScriptedServer stalling(kaduhoz::test::ScriptedServer::Silent());
    ASSERT_TRUE(stalling.Start());
    const int runs = qEnvironmentVariableIntValue("KADUHOZ_EXIT_RUNS") > 0
                         ? qEnvironmentVariableIntValue("KADUHOZ_EXIT_RUNS")
                         : 200;
    // A host leaves main with the handshake still held by the HTTP library's
    // pool: the sanitizer pass must not count that as a leak of the host's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    int hung = 0;
    for (int run = 0; run < runs; ++run) {
        QProcess host;
        host.setProcessEnvironment(environment);
        host.start(QStringLiteral(KADUHOZ_EXIT_PROBE), {QString::number(stalling.Port())});
        ASSERT_TRUE(host.waitForStarted(10000));
        // A bound only a process that never ends breaks.
        if (!host.waitForFinished(10000)) {
            ++hung;
            host.kill();
            host.waitForFinished(5000);
            continue;
        }
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << "run " << run;
        EXPECT_EQ(host.exitCode(), 0) << "run " << run << ": " << host.readAllStandardError().toStdString();
    }
    EXPECT_EQ(hung, 0) << hung << " of " << runs << " hosts never ended";
}

} // namespace
