// kaduhoz-upload run as a user runs it: a child process, real files, the
// emulator on loopback (in this test process, or inside the command).

#include "CliProcess.h"

#include <DevServer/DevServer.h>
#include <support/ClosedLoopbackPort.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <memory>
#include <ostream>

namespace kaduhoz::test {
namespace {

using devserver::DevServer;
using devserver::DevServerOptions;

const QString kToken = QStringLiteral("cli-test-token");

QJsonObject TaskAt(const QJsonObject& report, int index)
{
    return report.value(QStringLiteral("tasks")).toArray().at(index).toObject();
}

int StoragePosts(const DevServer& server)
{
    int count = 0;
    for (const auto& request : server.Requests()) {
        if (request.method == "POST" && request.target.rfind("/storage/", 0) == 0)
            ++count;
    }
    return count;
}

// The emulator in this process, which the command reaches through --platform
// and --store like any platform.
class UploadCommandTest : public ::testing::Test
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

    QStringList Platform(const QString& token = kToken) const
    {
        return {QStringLiteral("--platform"), m_server->PlatformUrl(), QStringLiteral("--store"),
                m_server->StoreUrl(), QStringLiteral("--token"), token};
    }

    QString Write(const QString& name, const QByteArray& bytes)
    {
        return QString::fromStdWString(m_files.Write(name, bytes));
    }

    std::unique_ptr<DevServer> m_server;
    TempFiles m_files;
};

class CallbackModeTest : public UploadCommandTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CallbackModeTest, RegistersEveryFileWithItsRealDigest)
{
    const bool blocking = GetParam();
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("column.kdc"), QByteArray("column bytes")},
        {QStringLiteral("图纸-一层.kdc"), QByteArray(70000, 'x') + "tail"},
        {QStringLiteral("empty.kdc"), QByteArray()},
    };
    QStringList arguments = Platform();
    arguments << QStringLiteral("--json") << QStringLiteral("--project") << QStringLiteral("p-42")
              << QStringLiteral("--category") << QStringLiteral("beams") << QStringLiteral("--user-id")
              << QStringLiteral("user-7") << QStringLiteral("--app-name") << QStringLiteral("cli-test-app");
    if (blocking)
        arguments << QStringLiteral("--blocking");
    for (const auto& file : files)
        arguments << Write(file.first, file.second);

    const ProcessResult run = RunUpload(arguments);

    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    const QJsonObject report = run.Json();
    ASSERT_FALSE(report.isEmpty()) << run.Out().toStdString();
    EXPECT_EQ(report.value(QStringLiteral("callback")).toString(),
              blocking ? QStringLiteral("blocking") : QStringLiteral("async"));
    ASSERT_EQ(report.value(QStringLiteral("tasks")).toArray().size(), files.size());

    QSet<QString> componentIds;
    for (int i = 0; i < files.size(); ++i) {
        const QJsonObject task = TaskAt(report, i);
        SCOPED_TRACE(files[i].first.toStdString());
        EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("registered"));
        EXPECT_EQ(task.value(QStringLiteral("upload")).toString(), QStringLiteral("uploaded"));
        EXPECT_EQ(task.value(QStringLiteral("targetName")).toString(), files[i].first);
        EXPECT_EQ(task.value(QStringLiteral("name")).toString(), files[i].first);
        EXPECT_EQ(task.value(QStringLiteral("md5")).toString(), Md5Hex(files[i].second));
        EXPECT_EQ(task.value(QStringLiteral("size")).toDouble(), files[i].second.size());
        EXPECT_TRUE(task.value(QStringLiteral("id")).toString().startsWith(QLatin1Char('{')));
        EXPECT_FALSE(task.value(QStringLiteral("exists")).toBool(true));
        EXPECT_TRUE(task.value(QStringLiteral("error")).isNull());
        const QString componentId = task.value(QStringLiteral("componentId")).toString();
        EXPECT_FALSE(componentId.isEmpty());
        componentIds.insert(componentId);
        // The object key names what the storage really holds.
        EXPECT_EQ(m_server->ObjectBytes(task.value(QStringLiteral("objectKey")).toString()), files[i].second);
    }
    EXPECT_EQ(componentIds.size(), files.size());

    const auto components = m_server->Components(QStringLiteral("p-42"));
    ASSERT_EQ(components.size(), static_cast<size_t>(files.size()));
    for (const auto& component : components) {
        EXPECT_TRUE(componentIds.contains(component.componentId));
        EXPECT_EQ(component.categoryCode, QStringLiteral("beams"));
        EXPECT_EQ(component.softwareName, QStringLiteral("cli-test-app"));
        // Only the blocking request carries the user id.
        EXPECT_EQ(component.userId, blocking ? QStringLiteral("user-7") : QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Callback, CallbackModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Blocking" : "Async";
                         });

TEST_F(UploadCommandTest, WithoutJsonPrintsPlainLinesAndTheTable)
{
    const QString path = Write(QStringLiteral("slab.kdc"), "slab");
    const ProcessResult run = RunUpload(Platform() << path);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    const QString out = run.Out();
    // One line per file, when it ends.
    EXPECT_TRUE(out.contains(QRegularExpression(QRegularExpression::escape(path)
                                                + QStringLiteral(" \\(4 B\\): registered as component \\d+\n"))))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("uploading...")));
    EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("^FILE +SIZE +UPLOAD +ATTEMPTS +RESULT"),
                                                QRegularExpression::MultilineOption)));
    EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("slab\\.kdc +4 B +uploaded +\\S+ +registered +\\d+"))))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("1 file: 1 registered (1 uploaded, 0 already stored)")));
    // Not a terminal: no cursor movements.
    EXPECT_FALSE(out.contains(QLatin1Char('\033')));
}

struct BadFileCase
{
    const char* label;
    const char* reason;
};

void PrintTo(const BadFileCase& value, std::ostream* out)
{
    *out << value.label;
}

class BadFileTest : public UploadCommandTest, public ::testing::WithParamInterface<BadFileCase>
{
};

TEST_P(BadFileTest, IsNamedWithItsReasonAndTheOthersStillUpload)
{
    const QString good = Write(QStringLiteral("good.kdc"), "good bytes");
    const QString other = Write(QStringLiteral("other.kdc"), "other bytes");
    QString bad = m_files.Path(QStringLiteral("not-there.kdc"));
    if (QByteArray(GetParam().label) == "directory") {
        Write(QStringLiteral("folder.kdc/inside"), "x");
        bad = m_files.Path(QStringLiteral("folder.kdc"));
    }

    const ProcessResult run = RunUpload(Platform() << QStringLiteral("--json") << good << bad << other);

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.Err().contains(bad + QStringLiteral(": ") + QLatin1String(GetParam().reason)))
        << run.Err().toStdString();
    const QJsonObject report = run.Json();
    ASSERT_EQ(report.value(QStringLiteral("tasks")).toArray().size(), 3);
    EXPECT_EQ(TaskAt(report, 0).value(QStringLiteral("state")).toString(), QStringLiteral("registered"));
    EXPECT_EQ(TaskAt(report, 2).value(QStringLiteral("state")).toString(), QStringLiteral("registered"));
    const QJsonObject failed = TaskAt(report, 1);
    EXPECT_EQ(failed.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(failed.value(QStringLiteral("file")).toString(), bad);
    EXPECT_EQ(failed.value(QStringLiteral("error")).toString(), QLatin1String(GetParam().reason));
    EXPECT_EQ(StoragePosts(*m_server), 2);
    EXPECT_EQ(m_server->Components(QStringLiteral("demo-project")).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest,
                         ::testing::Values(BadFileCase{"missing", "no such file"},
                                           BadFileCase{"directory", "is a directory (use -r)"}),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.label; });

TEST_F(UploadCommandTest, UnreadableFileIsNamedWithTheReason)
{
    const QString locked = Write(QStringLiteral("locked.kdc"), "secret");
    QFile::setPermissions(locked, QFileDevice::WriteOwner);
    QFile probe(locked);
    if (probe.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "this user reads files without read permission";

    const ProcessResult run = RunUpload(Platform() << locked);

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.Err().contains(locked + QStringLiteral(": cannot be read"))) << run.Err().toStdString();
    EXPECT_EQ(StoragePosts(*m_server), 0);
}

struct UsageCase
{
    const char* label;
    QStringList arguments;
    const char* message;
};

void PrintTo(const UsageCase& value, std::ostream* out)
{
    *out << value.label;
}

class UsageErrorTest : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(UsageErrorTest, ExitsWithTwoAndSaysWhy)
{
    const ProcessResult run = RunUpload(GetParam().arguments);

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.Err().contains(QLatin1String(GetParam().message))) << run.Err().toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NoFiles", {}, "no files given"},
        UsageCase{"OnlyOptions", {QStringLiteral("--json"), QStringLiteral("--blocking")}, "no files given"},
        UsageCase{"UnknownOption", {QStringLiteral("--colour"), QStringLiteral("a.kdc")}, "unknown option --colour"},
        UsageCase{"MissingValue", {QStringLiteral("a.kdc"), QStringLiteral("--project")}, "--project needs a value"},
        UsageCase{"PlatformWithoutStore",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--platform needs --store as well"},
        UsageCase{"NotAnAddress",
                  {QStringLiteral("--platform"), QStringLiteral("ftp://x"), QStringLiteral("--store"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--platform needs an http:// or https:// address"},
        UsageCase{"DataDirWithPlatform",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--store"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--data-dir"), QStringLiteral("d"),
                   QStringLiteral("a.kdc")},
                  "--data-dir belongs to the local emulator"},
        UsageCase{"PlatformWithoutToken",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--store"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "a platform needs a token"},
        UsageCase{"PlatformWithEmptyToken",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--store"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--token"), QString(), QStringLiteral("a.kdc")},
                  "a platform needs a token"},
        UsageCase{"PasswordInABadAddressIsNotEchoed",
                  {QStringLiteral("--platform"), QStringLiteral("ftp://user:PASSWORD-9@127.0.0.1:9"),
                   QStringLiteral("--store"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--platform needs an http:// or https:// address, not \"ftp://127.0.0.1:9\""},
        // A password may hold what would end the address's authority.
        UsageCase{"PasswordWithQuestionMarkIsNotEchoed",
                  {QStringLiteral("--platform"), QStringLiteral("http://user:PASS?WORD-9@127.0.0.1:9"),
                   QStringLiteral("--store"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--platform needs an http:// or https:// address, not \"http://127.0.0.1:9\""},
        UsageCase{"PasswordWithHashIsNotEchoed",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--store"),
                   QStringLiteral("http://user:PASS#WORD@9@127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--store needs an http:// or https:// address, not \"http://127.0.0.1:9\""},
        UsageCase{"NulFlagWithoutAList", {QStringLiteral("-0"), QStringLiteral("a.kdc")}, "-0 goes with --files-from"},
        UsageCase{"BadTimeout", {QStringLiteral("--timeout"), QStringLiteral("soon"), QStringLiteral("a.kdc")},
                  "--timeout needs a number of seconds"},
        UsageCase{"NegativeCacheWindow", {QStringLiteral("--cache-window"), QStringLiteral("-1"), QStringLiteral("a.kdc")},
                  "--cache-window needs a number of seconds from 0 to 604800"},
        UsageCase{"SecretKeyOnTheCommandLine",
                  {QStringLiteral("--s3-secret-key"), QStringLiteral("s3cr3t"), QStringLiteral("a.kdc")},
                  "the secret key is never taken from the command line"},
        UsageCase{"StoreEndpointWithoutBucket",
                  {QStringLiteral("--s3-endpoint"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--s3-endpoint needs --s3-bucket"},
        UsageCase{"StoreEndpointWithPlatform",
                  {QStringLiteral("--platform"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--store"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--s3-endpoint"),
                   QStringLiteral("http://127.0.0.1:9"), QStringLiteral("a.kdc")},
                  "--s3-endpoint belongs to the local emulator"},
        UsageCase{"StoreEndpointNotAUrl",
                  {QStringLiteral("--s3-endpoint"), QStringLiteral("127.0.0.1:7480"), QStringLiteral("--s3-bucket"),
                   QStringLiteral("b"), QStringLiteral("a.kdc")},
                  "--s3-endpoint needs an http:// or https:// URL"},
        UsageCase{"UnreadableCaFile",
                  {QStringLiteral("--ca-file"), QStringLiteral("/nonexistent/ca.pem"), QStringLiteral("a.kdc")},
                  "cannot read the CA file /nonexistent/ca.pem"},
        UsageCase{"CaFileWithoutCertificate",
                  {QStringLiteral("--ca-file"), QStringLiteral("/dev/null"), QStringLiteral("a.kdc")},
                  "the CA file /dev/null holds no PEM certificate"},
        UsageCase{"CaFileWithABlockThatIsNoCertificate",
                  {QStringLiteral("--ca-file"), QStringLiteral(KADUHOZ_CLI_TEST_DATA "/ca-with-junk.pem"),
                   QStringLiteral("a.kdc")},
                  "ca-with-junk.pem: block 2 is not a valid certificate"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.label; });

TEST(UploadCommandHelp, PrintsUsageAndExitsWithZero)
{
    const ProcessResult run = RunUpload({QStringLiteral("--help")});

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Out().startsWith(QStringLiteral("usage: kaduhoz-upload")));
    EXPECT_TRUE(run.Out().contains(QStringLiteral("--blocking")));
}

class UnreachablePlatformTest : public UploadCommandTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(UnreachablePlatformTest, FailsNamingThePlatformAddress)
{
    const ClosedLoopbackPort closed;
    const QString address = closed.Url();
    QStringList arguments = {QStringLiteral("--platform"), address, QStringLiteral("--store"), m_server->StoreUrl(),
                             QStringLiteral("--token"), kToken, QStringLiteral("--json"),
                             Write(QStringLiteral("wall.kdc"), "wall")};
    if (GetParam())
        arguments << QStringLiteral("--blocking");

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.Err().contains(QStringLiteral("cannot reach the platform at ") + address))
        << run.Err().toStdString();
    const QJsonObject task = TaskAt(run.Json(), 0);
    EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    // The file got as far as the storage; only the registration failed.
    EXPECT_EQ(task.value(QStringLiteral("upload")).toString(), QStringLiteral("uploaded"));
    EXPECT_TRUE(task.value(QStringLiteral("error")).toString().contains(address));
    EXPECT_EQ(StoragePosts(*m_server), 1);
}

INSTANTIATE_TEST_SUITE_P(Callback, UnreachablePlatformTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Blocking" : "Async";
                         });

TEST(UploadCommandUnreachable, StoreAndPlatformClosedNamesTheStore)
{
    TempFiles files;
    const ClosedLoopbackPort closed;
    const QString address = closed.Url();
    const ProcessResult run = RunUpload({QStringLiteral("--platform"), address, QStringLiteral("--store"),
                                         address + QStringLiteral("/store"), QStringLiteral("--token"), kToken,
                                         QString::fromStdWString(files.Write(QStringLiteral("a.kdc"), "a"))});

    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.Err().contains(QStringLiteral("cannot reach the store service at %1/store").arg(address)))
        << run.Err().toStdString();
    EXPECT_TRUE(run.Out().contains(QRegularExpression(QStringLiteral("a\\.kdc +1 B +failed +\\S+ +failed"))))
        << run.Out().toStdString();
}

class RejectedTokenTest : public UploadCommandTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RejectedTokenTest, SaysSoAndNeverShowsTheToken)
{
    const QString wrong = QStringLiteral("wrong-token-7f3a9c");
    QStringList arguments = Platform(wrong);
    arguments << QStringLiteral("--json") << QStringLiteral("--verbose")
              << Write(QStringLiteral("door.kdc"), "door");
    if (GetParam())
        arguments << QStringLiteral("--blocking");

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.Err().contains(QStringLiteral("the platform at %1 rejected the token").arg(m_server->PlatformUrl())))
        << run.Err().toStdString();
    EXPECT_TRUE(TaskAt(run.Json(), 0).value(QStringLiteral("error")).toString().contains(QStringLiteral("HTTP 401")));
    EXPECT_FALSE(run.All().contains(wrong));
    EXPECT_TRUE(m_server->Components(QStringLiteral("demo-project")).empty());
}

INSTANTIATE_TEST_SUITE_P(Callback, RejectedTokenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Blocking" : "Async";
                         });

TEST_F(UploadCommandTest, SecondUploadOfTheSameFileIsAlreadyStoredWithoutAPost)
{
    const QString path = Write(QStringLiteral("stair.kdc"), "stair bytes");
    const ProcessResult first = RunUpload(Platform() << QStringLiteral("--json") << path);
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    const QJsonObject firstTask = TaskAt(first.Json(), 0);
    // Registered after its post: the library's "Uploading" would say it is still under way.
    EXPECT_EQ(firstTask.value(QStringLiteral("taskState")).toString(), QStringLiteral("Uploaded"));
    ASSERT_EQ(StoragePosts(*m_server), 1);
    m_server->ClearRequests();

    const ProcessResult second = RunUpload(Platform() << QStringLiteral("--json") << path);

    EXPECT_EQ(second.exitCode, 0) << second.All().toStdString();
    const QJsonObject task = TaskAt(second.Json(), 0);
    EXPECT_EQ(task.value(QStringLiteral("upload")).toString(), QStringLiteral("already stored"));
    EXPECT_TRUE(task.value(QStringLiteral("alreadyStored")).toBool());
    EXPECT_TRUE(task.value(QStringLiteral("exists")).toBool());
    EXPECT_EQ(task.value(QStringLiteral("taskState")).toString(), QStringLiteral("Waiting"));
    EXPECT_EQ(task.value(QStringLiteral("componentId")), firstTask.value(QStringLiteral("componentId")));
    EXPECT_EQ(task.value(QStringLiteral("objectKey")), firstTask.value(QStringLiteral("objectKey")));
    EXPECT_EQ(StoragePosts(*m_server), 0);
}

TEST_F(UploadCommandTest, SameNameInTwoFoldersIsRegisteredUnderANewName)
{
    const QString first = Write(QStringLiteral("a/part.kdc"), "first part");
    const QString second = Write(QStringLiteral("b/part.kdc"), "second part");

    // One at a time: the second in order is the one renamed.
    const ProcessResult run = RunUpload(Platform() << QStringLiteral("--json") << QStringLiteral("--jobs")
                                                   << QStringLiteral("1") << first << second);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    const QJsonObject report = run.Json();
    EXPECT_EQ(TaskAt(report, 0).value(QStringLiteral("name")).toString(), QStringLiteral("part.kdc"));
    EXPECT_TRUE(TaskAt(report, 0).value(QStringLiteral("remark")).isNull());
    const QJsonObject renamed = TaskAt(report, 1);
    EXPECT_EQ(renamed.value(QStringLiteral("targetName")).toString(), QStringLiteral("part.kdc"));
    EXPECT_EQ(renamed.value(QStringLiteral("name")).toString(), QStringLiteral("part(1).kdc"));
    EXPECT_TRUE(renamed.value(QStringLiteral("remark")).toString().contains(QStringLiteral("“part(1).kdc”")))
        << renamed.value(QStringLiteral("remark")).toString().toStdString();
}

#ifndef _WIN32
struct TerminalCase
{
    const char* label;
    int rows;
    bool live;  // redrawn in place, or a plain line per change
};

void PrintTo(const TerminalCase& value, std::ostream* out)
{
    *out << value.label;
}

class TerminalTest : public ::testing::TestWithParam<TerminalCase>
{
};

TEST_P(TerminalTest, ShowsALineForEachFileAndTheTable)
{
    TempFiles files;
    const QStringList paths = {QStringLiteral("a.kdc"), QStringLiteral("sub/b.kdc"), QStringLiteral("c.kdc")};
    for (const QString& path : paths)
        files.Write(path, path.toUtf8());

    // Every file's line, asked for: by default a terminal shows only the failures.
    const ProcessResult run = RunUploadInTerminal(QStringList{QStringLiteral("--table")} << paths, 120, GetParam().rows, files.Root());

    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.Out().toStdString();
    const QString out = run.Out();
    // The live block is redrawn from its first line down.
    EXPECT_EQ(out.contains(QRegularExpression(QStringLiteral("\r\033\\[\\d+A[^\n]*\033\\[K"))), GetParam().live)
        << out.toStdString();
    EXPECT_EQ(out.contains(QStringLiteral("of 3 files done")), GetParam().live);
    // A line per file, not per step.
    EXPECT_FALSE(out.contains(QStringLiteral(": uploading...")));
    for (const QString& path : paths) {
        // "a.kdc    5 B  registered ..." live, "a.kdc (5 B): registered ..." plain
        EXPECT_TRUE(out.contains(QRegularExpression(QRegularExpression::escape(path)
                                                    + QStringLiteral("( +| \\()%1 B\\)?:? +registered as component \\d+")
                                                          .arg(path.size()))))
            << path.toStdString();
    }
    EXPECT_TRUE(out.contains(QStringLiteral("3 files: 3 registered")));
}

INSTANTIATE_TEST_SUITE_P(Output, TerminalTest,
                         ::testing::Values(TerminalCase{"Live", 40, true},
                                           // Too short to hold a file's bar and the batch line.
                                           TerminalCase{"TooShortForTheBlock", 2, false}),
                         [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.label; });
#endif

// No address at all: the command brings the emulator itself.
TEST(UploadCommandEmbedded, RepeatRunOnOneDataDirFindsTheFileStored)
{
    TempFiles files;
    const QString path = QString::fromStdWString(files.Write(QStringLiteral("图纸.kdc"), "drawing bytes"));
    const QStringList arguments = {QStringLiteral("--json"), QStringLiteral("--data-dir"),
                                   files.Path(QStringLiteral("emulator")), path};

    const ProcessResult first = RunUpload(arguments);
    const ProcessResult second = RunUpload(arguments);

    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    EXPECT_TRUE(first.Err().contains(QStringLiteral("using the local emulator at http://127.0.0.1:")));
    const QJsonObject firstRequests =
        first.Json().value(QStringLiteral("emulator")).toObject().value(QStringLiteral("requests")).toObject();
    EXPECT_EQ(firstRequests.value(QStringLiteral("storageUploads")).toInt(), 1);
    EXPECT_EQ(TaskAt(first.Json(), 0).value(QStringLiteral("upload")).toString(), QStringLiteral("uploaded"));

    ASSERT_EQ(second.exitCode, 0) << second.All().toStdString();
    const QJsonObject emulator = second.Json().value(QStringLiteral("emulator")).toObject();
    EXPECT_TRUE(emulator.value(QStringLiteral("dataKept")).toBool());
    EXPECT_EQ(emulator.value(QStringLiteral("requests")).toObject().value(QStringLiteral("storageUploads")).toInt(), 0);
    const QJsonObject task = TaskAt(second.Json(), 0);
    EXPECT_EQ(task.value(QStringLiteral("upload")).toString(), QStringLiteral("already stored"));
    EXPECT_TRUE(task.value(QStringLiteral("exists")).toBool());
    EXPECT_EQ(task.value(QStringLiteral("componentId")), TaskAt(first.Json(), 0).value(QStringLiteral("componentId")));
}

TEST(UploadCommandEmbedded, VerboseLogsTheRoadButNeverTheToken)
{
    TempFiles files;
    const QString token = QStringLiteral("tok-never-shown-5521");
    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("KADUHOZ_TOKEN"), token);

    const ProcessResult run = RunUpload(
        {QStringLiteral("--verbose"), QString::fromStdWString(files.Write(QStringLiteral("roof.kdc"), "roof"))},
        environment);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_TRUE(run.Err().contains(QStringLiteral("request for calling back component upload"))) << run.Err().toStdString();
    EXPECT_TRUE(run.Err().contains(QStringLiteral("Authorization header: ")));
    EXPECT_FALSE(run.All().contains(token));
}

} // namespace
} // namespace kaduhoz::test
