// examples/desktop-host, built the way an outside project builds it (against
// an install of the package in a fresh prefix), run on the offscreen platform
// with --exit-when-done, against a given platform and against the emulator it
// embeds.

#include <cli/CliProcess.h>
#include <cli/ExampleBuild.h>

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>


namespace kaduhoz::test {
namespace {

// The suite's name keeps the case out of the sanitizer pass, like the other
// outside-project builds.
TEST(InstallConsumer, DesktopHostExampleUploadsAndExitsWhenDone)
{
    const ExampleBuild example =
        ExampleBuild::Find(QStringLiteral("desktop-host"), QStringLiteral("kaduhoz-desktop"),
                           {QStringLiteral(KADUHOZ_SOURCE_DIR "/examples/desktop-host"),
                            QStringLiteral(KADUHOZ_SOURCE_DIR "/DevServer")});
    ASSERT_FALSE(example.executable.isEmpty()) << example.failure.toStdString();

    devserver::DevServerOptions options;
    options.token = QStringLiteral("desktop-token");
    devserver::DevServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    TempFiles files;
    const QByteArray first = RandomBytes(40000, 1);
    const QByteArray second = RandomBytes(50000, 2);
    const QString firstPath = QString::fromStdWString(files.Write(QStringLiteral("first.kdc"), first));
    const QByteArray third = RandomBytes(60000, 3);
    const QString secondPath = QString::fromStdWString(files.Write(QStringLiteral("second.kdc"), second));
    const QString thirdPath = QString::fromStdWString(files.Write(QStringLiteral("third.kdc"), third));
    const QString missing = files.Root() + QStringLiteral("/missing.kdc");

    QProcessEnvironment environment = example.Environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QStringList platform = {QStringLiteral("--platform"), server.PlatformUrl(), QStringLiteral("--store"),
                                  server.StoreUrl(), QStringLiteral("--token"), options.token};

    struct Case
    {
        const char* what;
        QStringList arguments;
        int exitCode;
        size_t registeredHere;  // components the test's server holds afterwards
    };
    const Case cases[] = {
        {"two files, a given platform", platform + QStringList{firstPath, secondPath}, 0, 2},
        {"one of them missing", platform + QStringList{thirdPath, missing}, 1, 3},
        {"the embedded emulator", {firstPath}, 0, 3},
    };
    for (const Case& c : cases) {
        const ProcessResult run =
            RunProgram(example.executable, QStringList{QStringLiteral("--exit-when-done")} + c.arguments, environment);
        ASSERT_TRUE(run.started) << c.what;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.All().toStdString();
        EXPECT_EQ(server.Components(QStringLiteral("demo-project")).size(), c.registeredHere) << c.what;
        EXPECT_FALSE(run.All().contains(options.token)) << c.what;
    }
    const auto components = server.Components(QStringLiteral("demo-project"));
    ASSERT_EQ(components.size(), 3u);
    EXPECT_EQ(components[0].md5, Md5Hex(first));
    EXPECT_EQ(components[1].md5, Md5Hex(second));
    EXPECT_EQ(components[2].md5, Md5Hex(third));
}

} // namespace
} // namespace kaduhoz::test
