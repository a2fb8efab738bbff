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

#include <QElapsedTimer>

#include <csignal>
#include <memory>
#include <ostream>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

// A platform that takes the connection and never answers: the token check
// waits on it before any file goes, and a signal must end that wait at once,
// not when the check's time-out comes.
struct SilentPlatform
{
    SilentPlatform()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        url = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port));
    }
    ~SilentPlatform()
    {
        for (int fd : {listener, peer}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Takes the first connection and reads its request head: the command is
    // then waiting for the answer.
    bool TakeRequest()
    {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 60000) != 1)
            return false;
        peer = ::accept(listener, nullptr, nullptr);
        QByteArray head;
        while (peer >= 0 && !head.contains("\r\n\r\n")) {
            pollfd readable{peer, POLLIN, 0};
            char buffer[4096];
            const ssize_t n = ::poll(&readable, 1, 60000) == 1 ? ::read(peer, buffer, sizeof buffer) : -1;
            if (n <= 0)
                return false;
            head.append(buffer, static_cast<int>(n));
        }
        return peer >= 0;
    }

    int listener = -1;
    int peer = -1;
    QString url;
};

struct CheckSignalCase
{
    const char* label;
    std::vector<int> sent;
    int exitCode;
};

void PrintTo(const CheckSignalCase& value, std::ostream* out)
{
    *out << value.label;
}

class InterruptedTokenCheck : public ::testing::TestWithParam<CheckSignalCase>
{
};

TEST_P(InterruptedTokenCheck, EndsTheWaitAtOnce)
{
    const CheckSignalCase& c = GetParam();
    SilentPlatform platform;
    ASSERT_FALSE(platform.url.isEmpty());
    TempFiles files;
    const QStringList arguments = {QStringLiteral("--platform"), platform.url, QStringLiteral("--store"), platform.url,
                                   QStringLiteral("--token"), kToken, QStringLiteral("--timeout"), QStringLiteral("60"),
                                   QString::fromStdWString(files.Write(QStringLiteral("a.kdc"), "a")),
                                   QString::fromStdWString(files.Write(QStringLiteral("b.kdc"), "b"))};

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(platform.TakeRequest());
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    for (size_t i = 0; i < c.sent.size(); ++i) {
        run.Signal(c.sent[i]);
        // Signals of one kind do not queue: the next waits for the answer to this one.
        if (i + 1 < c.sent.size()) {
            ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("stopping")), UploadProcess::Channel::Error));
        }
    }
    const ProcessResult result = run.Finish();
    const qint64 took = sinceSignal.elapsed();

    // A second signal may come once the run has ended and the defaults are
    // back: the shell sees the same status either way.
    EXPECT_EQ(result.signal != 0 ? 128 + result.signal : result.exitCode, c.exitCode) << result.All().toStdString();
    // A guard against waiting for the check's time-out (60 s), not a measure.
    EXPECT_LT(took, 20000) << result.All().toStdString();
    RecordProperty("msFromSignalToExit", static_cast<int>(took));
    EXPECT_FALSE(result.All().contains(QStringLiteral("registered as"))) << result.All().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WhileWaiting, InterruptedTokenCheck,
    ::testing::Values(CheckSignalCase{"Sigint", {SIGINT}, 130}, CheckSignalCase{"SigintTwice", {SIGINT, SIGINT}, 130},
                      CheckSignalCase{"Sigterm", {SIGTERM}, 143}),
    [](const ::testing::TestParamInfo<CheckSignalCase>& info) { return info.param.label; });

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
