// examples/embed-host, built the way an outside project builds it (against an
// install of the package in a fresh prefix), run against the emulator.

#include "CliProcess.h"
#include "ExampleBuild.h"

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QFileInfo>

namespace kaduhoz::test {
namespace {

// The suite's name keeps the case out of the sanitizer pass, like the other
// outside-project builds.
TEST(InstallConsumer, EmbedHostExampleUploadsAFile)
{
    const ExampleBuild example = ExampleBuild::Find(QStringLiteral("embed-host"), QStringLiteral("embed-host"),
                                                    {QStringLiteral(KADUHOZ_SOURCE_DIR "/examples/embed-host")});
    ASSERT_FALSE(example.executable.isEmpty()) << example.failure.toStdString();

    devserver::DevServerOptions options;
    options.token = QStringLiteral("example-token");
    devserver::DevServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    TempFiles files;
    const QByteArray bytes = "an example component";
    const QString file = QString::fromStdWString(files.Write(QStringLiteral("example.kdc"), bytes));

    QProcessEnvironment environment = example.Environment();
    environment.insert(QStringLiteral("KADUHOZ_PLATFORM_URL"), server.PlatformUrl());
    environment.insert(QStringLiteral("KADUHOZ_STORE_URL"), server.StoreUrl());
    environment.insert(QStringLiteral("KADUHOZ_TOKEN"), options.token);

    const ProcessResult run = RunProgram(example.executable, {file}, environment);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_TRUE(run.Out().contains(QStringLiteral("example.kdc: registered as component "))) << run.Out().toStdString();
    const auto components = server.Components(QStringLiteral("example-project"));
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].md5, Md5Hex(bytes));

    // The installed command finds its library from the prefix.
    const QString installedTool = example.Installed(QStringLiteral("kaduhoz-upload"));
    if (QFileInfo::exists(installedTool)) {
        const ProcessResult help = RunProgram(installedTool, {QStringLiteral("--help")});
        EXPECT_EQ(help.exitCode, 0) << help.All().toStdString();
        EXPECT_TRUE(help.Out().startsWith(QStringLiteral("usage: kaduhoz-upload")));
    }
}

} // namespace
} // namespace kaduhoz::test
