// The exit status tells a script why a run did not register everything, one
// code per cause, as the help and docs/cli.md list them. Signals (130, 143)
// are InterruptionTest's.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <DevServer/DevServer.h>
#include <support/ClosedLoopbackPort.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>

#include <functional>
#include <memory>
#include <ostream>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

// What a case needs around the command: its arguments besides the files.
struct Scene
{
    // Members are destroyed in reverse order, so `tls` stops before `files`, which holds its data
    // directory, goes away.
    TempFiles files;
    LoopbackPlatform platform;
    ClosedLoopbackPort closed;
    std::unique_ptr<devserver::DevServer> tls;
};

struct ExitCase
{
    const char* label;
    // Called inside the test body, because ports and file paths exist only once the Scene does. It
    // may also change the Scene, as the HTTPS case does to start its server.
    std::function<QStringList(Scene&)> arguments;
    int exitCode;
    const char* said;  // in what it writes; empty: nothing asked
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const ExitCase& value, std::ostream* out)
{
    *out << value.label;
}

// Writes the name itself as the content, so a.kdc and b.kdc differ in their bytes as well as their
// names.
QString File(Scene& scene, const QString& name)
{
    return QString::fromStdWString(scene.files.Write(name, name.toUtf8()));
}

class ExitCodeTest : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitCodeTest, OneCodePerCause)
{
    const ExitCase& c = GetParam();
    Scene scene;
    ASSERT_TRUE(scene.platform.Started());
    ASSERT_NE(scene.closed.Port(), 0);

    // The arguments are made before the command starts, so whatever files or server they set up
    // are ready for it. `scene` outlives the run.
    const ProcessResult run = RunUpload(c.arguments(scene));

    // Stops here if the process never ran, since its exit code would then mean nothing.
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.All().toStdString();
    // An empty `said` needs no branch: every string contains the empty one.
    EXPECT_TRUE(run.All().contains(QString::fromUtf8(c.said))) << run.All().toStdString();
}

// The last argument turns each label into the end of a test name, as in
// Causes/ExitCodeTest.OneCodePerCause/Usage, so labels must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, ExitCodeTest,
    ::testing::Values(
        ExitCase{"AllRegistered",
                 [](Scene& s) { return QStringList(s.platform.Arguments()) << File(s, QStringLiteral("a.kdc")); }, 0, ""},
        ExitCase{"Usage", [](Scene&) { return QStringList{QStringLiteral("--jobs"), QStringLiteral("0"), QStringLiteral("a")}; },
                 2, "--jobs needs a number"},
        ExitCase{"SomeFilesFailed",
                 [](Scene& s) {
                     // One file is written and the other is only a path, so a single failure
                     // beside a good file is enough for code 1.
                     return QStringList(s.platform.Arguments())
                         << File(s, QStringLiteral("a.kdc")) << s.files.Path(QStringLiteral("missing.kdc"));
                 },
                 1, "missing.kdc: no such file"},
        ExitCase{"TokenRejected",
                 [](Scene& s) {
                     return QStringList(s.platform.Arguments(QStringLiteral("wrong-token")))
                         << File(s, QStringLiteral("a.kdc"));
                 },
                 3, "rejected the token"},
        ExitCase{"ServiceUnreachable",
                 [](Scene& s) {
                     // Both services point at the closed port, and --retries 0 leaves a single
                     // attempt, so the case ends without waiting between tries.
                     const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(s.closed.Port());
                     return QStringList{QStringLiteral("--platform"), closed, QStringLiteral("--store"), closed,
                                        QStringLiteral("--token"), QStringLiteral("t"), QStringLiteral("--retries"),
                                        QStringLiteral("0"), File(s, QStringLiteral("a.kdc"))};
                 },
                 4, "cannot reach the store service"},
        // The emulator over HTTPS with a certificate of its own, not trusted here.
        ExitCase{"CertificateRefused",
                 [](Scene& s) {
                     devserver::DevServerOptions options;
                     options.tls = true;
                     options.dataDir = s.files.Path(QStringLiteral("tls-data"));
                     options.token = LoopbackPlatform::kToken;
                     // Kept in the Scene rather than in a local, because the server has to go on
                     // answering after this lambda returns, while the command runs.
                     s.tls = std::make_unique<devserver::DevServer>(options);
                     // Without a server there is no certificate to refuse: the command then gets
                     // no arguments and the case fails on its expectations.
                     if (!s.tls->Start())
                         return QStringList();
                     return QStringList{QStringLiteral("--platform"), s.tls->PlatformUrl(), QStringLiteral("--store"),
                                        s.tls->StoreUrl(), QStringLiteral("--token"), LoopbackPlatform::kToken,
                                        File(s, QStringLiteral("a.kdc")), File(s, QStringLiteral("b.kdc"))};
                 },
                 5, "issuer not trusted"},
        ExitCase{"NothingToUpload",
                 [](Scene& s) {
                     // The directory has to exist, so that the run finds an empty folder and not a
                     // missing path, which is a different cause.
                     QDir(s.files.Root()).mkpath(QStringLiteral("empty"));
                     return QStringList(s.platform.Arguments())
                         << QStringLiteral("-r") << s.files.Path(QStringLiteral("empty"));
                 },
                 6, "nothing to upload"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.label); });

#endif

} // namespace
} // namespace kaduhoz::test
