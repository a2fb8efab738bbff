// examples/embed-host, built the way an outside project builds it: against an
// install of the package in a fresh prefix, then run against the emulator.

#include "CliProcess.h"

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

namespace kaduhoz::test {
namespace {

#ifdef _WIN32
const QString kExe = QStringLiteral(".exe");
const QString kLibraryPathVariable = QStringLiteral("PATH");
const QString kLibraryDir = QStringLiteral("bin");
const QChar kListSeparator = QLatin1Char(';');
#else
const QString kExe;
const QString kLibraryPathVariable = QStringLiteral("LD_LIBRARY_PATH");
const QString kLibraryDir = QStringLiteral("lib");
const QChar kListSeparator = QLatin1Char(':');
#endif

void ExpectSucceeded(const ProcessResult& run, const char* what)
{
    ASSERT_TRUE(run.started) << what;
    ASSERT_EQ(run.exitCode, 0) << what << "\n" << run.All().toStdString();
}

// The suite's name keeps the case out of the sanitizer pass, like the other
// outside-project builds.
TEST(InstallConsumer, EmbedHostExampleUploadsAFile)
{
    const QString work = QStringLiteral(KADUHOZ_EXAMPLE_WORK_DIR);
    QDir(work).removeRecursively();
    const QString prefix = work + QStringLiteral("/prefix");
    const QString build = work + QStringLiteral("/build");
    const QString cmake = QStringLiteral(KADUHOZ_CMAKE_COMMAND);

    ExpectSucceeded(RunProgram(cmake, {QStringLiteral("--install"), QStringLiteral(KADUHOZ_BUILD_DIR),
                                       QStringLiteral("--prefix"), prefix}),
                    "install");
    ExpectSucceeded(RunProgram(cmake, {QStringLiteral("-S"), QStringLiteral(KADUHOZ_SOURCE_DIR "/examples/embed-host"),
                                       QStringLiteral("-B"), build, QStringLiteral("-G"),
                                       QStringLiteral(KADUHOZ_CMAKE_GENERATOR), QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                                       QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix}),
                    "configure");
    ExpectSucceeded(RunProgram(cmake, {QStringLiteral("--build"), build, QStringLiteral("--config"),
                                       QStringLiteral("Release")}),
                    "build");
    QString example = build + QStringLiteral("/embed-host") + kExe;
    if (!QFileInfo::exists(example))
        example = build + QStringLiteral("/Release/embed-host") + kExe;  // multi-config generators
    ASSERT_TRUE(QFileInfo::exists(example)) << example.toStdString();

    devserver::DevServerOptions options;
    options.token = QStringLiteral("example-token");
    devserver::DevServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    TempFiles files;
    const QByteArray bytes = "an example component";
    const QString file = QString::fromStdWString(files.Write(QStringLiteral("example.kdc"), bytes));

    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("KADUHOZ_PLATFORM_URL"), server.PlatformUrl());
    environment.insert(QStringLiteral("KADUHOZ_STORE_URL"), server.StoreUrl());
    environment.insert(QStringLiteral("KADUHOZ_TOKEN"), options.token);
    const QString libraryPath = environment.value(kLibraryPathVariable);
    environment.insert(kLibraryPathVariable, prefix + QLatin1Char('/') + kLibraryDir
                                                 + (libraryPath.isEmpty() ? QString() : kListSeparator + libraryPath));

    const ProcessResult run = RunProgram(example, {file}, environment);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_TRUE(run.Out().contains(QStringLiteral("example.kdc: registered as component "))) << run.Out().toStdString();
    const auto components = server.Components(QStringLiteral("example-project"));
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].md5, Md5Hex(bytes));

    // The installed command finds its library from the prefix.
    const QString installedTool = prefix + QStringLiteral("/bin/kaduhoz-upload") + kExe;
    if (QFileInfo::exists(installedTool)) {
        const ProcessResult help = RunProgram(installedTool, {QStringLiteral("--help")});
        EXPECT_EQ(help.exitCode, 0) << help.All().toStdString();
        EXPECT_TRUE(help.Out().startsWith(QStringLiteral("usage: kaduhoz-upload")));
    }
}

} // namespace
} // namespace kaduhoz::test
