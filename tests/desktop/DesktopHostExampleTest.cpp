// examples/desktop-host, built the way an outside project builds it: against
// an install of the package in a fresh prefix, then run on the offscreen
// platform with --exit-when-done, against a given platform and against the
// emulator it embeds.

#include <cli/CliProcess.h>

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
TEST(InstallConsumer, DesktopHostExampleUploadsAndExitsWhenDone)
{
    const QString work = QStringLiteral(KADUHOZ_EXAMPLE_WORK_DIR);
    QDir(work).removeRecursively();
    const QString prefix = work + QStringLiteral("/prefix");
    const QString build = work + QStringLiteral("/build");
    const QString cmake = QStringLiteral(KADUHOZ_CMAKE_COMMAND);

    ExpectSucceeded(RunProgram(cmake, {QStringLiteral("--install"), QStringLiteral(KADUHOZ_BUILD_DIR),
                                       QStringLiteral("--prefix"), prefix}),
                    "install");
    QStringList configure = {QStringLiteral("-S"), QStringLiteral(KADUHOZ_SOURCE_DIR "/examples/desktop-host"),
                             QStringLiteral("-B"), build, QStringLiteral("-G"), QStringLiteral(KADUHOZ_CMAKE_GENERATOR),
                             QStringLiteral("-DCMAKE_BUILD_TYPE=Release"), QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix};
    // The embedded emulator is the slow part to build: reuse the suite's compiler cache.
    if (!QString::fromLatin1(KADUHOZ_CXX_LAUNCHER).isEmpty())
        configure << QStringLiteral("-DCMAKE_CXX_COMPILER_LAUNCHER=" KADUHOZ_CXX_LAUNCHER);
    ExpectSucceeded(RunProgram(cmake, configure), "configure");
    ExpectSucceeded(RunProgram(cmake, {QStringLiteral("--build"), build, QStringLiteral("--config"),
                                       QStringLiteral("Release")}),
                    "build");
    QString example = build + QStringLiteral("/kaduhoz-desktop") + kExe;
    if (!QFileInfo::exists(example))
        example = build + QStringLiteral("/Release/kaduhoz-desktop") + kExe;  // multi-config generators
    ASSERT_TRUE(QFileInfo::exists(example)) << example.toStdString();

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

    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString libraryPath = environment.value(kLibraryPathVariable);
    environment.insert(kLibraryPathVariable, prefix + QLatin1Char('/') + kLibraryDir
                                                 + (libraryPath.isEmpty() ? QString() : kListSeparator + libraryPath));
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
            RunProgram(example, QStringList{QStringLiteral("--exit-when-done")} + c.arguments, environment);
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
