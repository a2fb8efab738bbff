// Ending a run from outside: a signal or a closed output while the third of
// five files is under way. What finished stays registered, the file under
// way is never registered half-done, and the exit status names the cause.

#include "CliProcess.h"
#include "UploadProcess.h"

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <memory>
#include <ostream>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

using devserver::DevServer;
using devserver::DevServerOptions;
using devserver::Faults;

const QString kToken = QStringLiteral("interruption-token");

enum class Moment { Uploading, Registering };

struct InterruptCase
{
    const char* label;
    int signal;          // 0: close the output instead
    int repeat;          // how many times the signal is sent
    Moment moment;       // where the third file stands when it comes
    int exitCode;
    int registered;      // components on the platform afterwards; -1: not asked
    bool summary;        // the summary table is printed
};

void PrintTo(const InterruptCase& value, std::ostream* out)
{
    *out << value.label;
}

class InterruptionTest : public ::testing::TestWithParam<InterruptCase>
{
protected:
    void SetUp() override
    {
        DevServerOptions options;
        options.token = kToken;
        m_server = std::make_unique<DevServer>(options);
        QString error;
        ASSERT_TRUE(m_server->Start(&error)) << error.toStdString();
    }

    std::unique_ptr<DevServer> m_server;
    TempFiles m_files;
};

TEST_P(InterruptionTest, KeepsWhatFinishedAndAbandonsTheFileUnderWay)
{
    const InterruptCase& c = GetParam();
    QStringList arguments = {QStringLiteral("--platform"), m_server->PlatformUrl(), QStringLiteral("--store"),
                             m_server->StoreUrl(), QStringLiteral("--token"), kToken, QStringLiteral("--jobs"),
                             QStringLiteral("1"), QStringLiteral("--verbose")};  // a line per step
    for (int i = 1; i <= 5; ++i) {
        arguments << QString::fromStdWString(
            m_files.Write(QStringLiteral("part-%1.kdc").arg(i), QByteArray(1000 * i, static_cast<char>('a' + i))));
    }
    // Every storage answer waits: the third file is caught in its POST.
    Faults faults;
    faults.storageDelayMs = 400;
    m_server->SetFaults(faults);

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("^\\S*part-3\\.kdc \\(.*\\): uploading\\.\\.\\.$"))))
        << run.OutSoFar().toStdString();
    if (c.moment == Moment::Registering) {
        // Its callback now takes long enough to be caught too.
        faults.platformDelayMs = c.repeat > 1 ? 20000 : 1500;
        m_server->SetFaults(faults);
        ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("part-3\\.kdc .*registering"))));
    }
    if (c.signal == 0) {
        run.CloseOutput();
    } else {
        for (int i = 0; i < c.repeat; ++i) {
            // Signals of one kind do not queue: each waits for the answer to the last.
            run.Signal(c.signal);
            ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("stopping")), UploadProcess::Channel::Error)
                        || i + 1 == c.repeat);
        }
    }
    const ProcessResult result = run.Finish();

    EXPECT_EQ(result.exitCode, c.exitCode) << result.All().toStdString();
    const auto components = m_server->Components(QStringLiteral("demo-project"));
    if (c.registered >= 0) {
        EXPECT_EQ(components.size(), static_cast<size_t>(c.registered));
    }
    for (const auto& component : components)
        EXPECT_NE(component.name, QStringLiteral("part-4.kdc"));
    if (c.signal == 0)
        return;
    const QString out = result.Out();
    EXPECT_EQ(out.contains(QRegularExpression(QStringLiteral("^FILE +SIZE"), QRegularExpression::MultilineOption)),
              c.summary)
        << out.toStdString();
    if (c.summary) {
        const QString state = c.registered == 3 ? QStringLiteral("registered") : QStringLiteral("interrupted");
        EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("part-3\\.kdc +.* %1 ").arg(state)))) << out.toStdString();
        EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("part-5\\.kdc +.* not started "))));
        EXPECT_TRUE(out.contains(QStringLiteral("%1 registered").arg(c.registered)));
        EXPECT_TRUE(out.contains(QStringLiteral("interrupted by ")));
    } else {
        EXPECT_TRUE(result.Err().contains(QStringLiteral("stopped at once")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, InterruptionTest,
    ::testing::Values(InterruptCase{"SigintWhileUploading", SIGINT, 1, Moment::Uploading, 130, 2, true},
                      InterruptCase{"SigtermWhileUploading", SIGTERM, 1, Moment::Uploading, 143, 2, true},
                      InterruptCase{"SighupWhileUploading", SIGHUP, 1, Moment::Uploading, 129, 2, true},
                      // Plain lines come at each step: the closed pipe is met when the
                      // upload has ended, and a file whose upload ended is registered.
                      InterruptCase{"ClosedOutputWhileUploading", 0, 0, Moment::Uploading, 141, 3, false},
                      // A callback under way is finished, never cut: the file is registered and said so.
                      InterruptCase{"SigintWhileRegistering", SIGINT, 1, Moment::Registering, 130, 3, true},
                      // A second Ctrl-C does not wait for it (nor learn how it ended).
                      InterruptCase{"SecondSigintEndsAtOnce", SIGINT, 2, Moment::Registering, 130, -1, false}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.label; });

// With the emulator in the command, its temporary data goes too, and the
// document says the run was interrupted.
TEST(InterruptionEmbedded, RemovesTheTemporaryDataAndMarksTheJson)
{
    TempFiles files;
    QStringList arguments = {QStringLiteral("--verbose"), QStringLiteral("--json"), QStringLiteral("--jobs"),
                             QStringLiteral("1")};
    arguments << QString::fromStdWString(files.Write(QStringLiteral("one.kdc"), "one"))
              << QString::fromStdWString(files.Write(QStringLiteral("big.kdc"), QByteArray(96 << 20, 'b')))
              << QString::fromStdWString(files.Write(QStringLiteral("three.kdc"), "three"));

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    // The document comes at the end; --verbose names each file as its
    // lookup begins.
    ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("looking up .*big\\.kdc")), UploadProcess::Channel::Error));
    run.Signal(SIGINT);
    const ProcessResult result = run.Finish();

    EXPECT_EQ(result.exitCode, 130) << result.Err().toStdString();
    const QJsonObject report = result.Json();
    ASSERT_FALSE(report.isEmpty()) << result.Out().toStdString();
    EXPECT_TRUE(report.value(QStringLiteral("interrupted")).toBool());
    EXPECT_EQ(report.value(QStringLiteral("signal")).toString(), QStringLiteral("SIGINT"));
    const QJsonArray tasks = report.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 3);
    EXPECT_EQ(tasks[0].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("registered"));
    EXPECT_EQ(tasks[1].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("interrupted"));
    EXPECT_TRUE(tasks[1].toObject().value(QStringLiteral("componentId")).isNull());
    EXPECT_EQ(tasks[2].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("not started"));
    EXPECT_EQ(report.value(QStringLiteral("summary")).toObject().value(QStringLiteral("registered")).toInt(), 1);
    const QString dataDir = report.value(QStringLiteral("emulator")).toObject().value(QStringLiteral("dataDir")).toString();
    ASSERT_FALSE(dataDir.isEmpty());
    EXPECT_FALSE(QDir(dataDir).exists()) << dataDir.toStdString();
}

#endif

} // namespace
} // namespace kaduhoz::test
