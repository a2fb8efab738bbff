#include "DevServerTestUtil.h"

#include <DevServer/SigV4.h>

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace kaduhoz::devserver::test {
namespace {

const QString kExecutable = QStringLiteral(KADUHOZ_DEVSERVER_EXECUTABLE);

// Starts the executable and reads its first line; the port is 0 on failure.
quint16 StartProcess(QProcess& process, const QStringList& arguments, QString* line)
{
    process.start(kExecutable, arguments);
    if (!process.waitForStarted(10000)) {
        return 0;
    }
    while (!process.canReadLine() && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
    }
    *line = QString::fromLatin1(process.readLine());
    const QRegularExpressionMatch match =
        QRegularExpression("^kaduhoz-devserver listening on http://127\\.0\\.0\\.1:(\\d+)\\n$").match(*line);
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

TEST(ExecutableTest, PrintsItsLineServesAndStopsWhenStdinEnds)
{
    kaduhoz::test::TempFiles files;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KADUHOZ_DEVSERVER_SECRET", kSecret);
    environment.insert("KADUHOZ_DEVSERVER_TOKEN", "env-token");
    process.setProcessEnvironment(environment);
    QString line;
    const quint16 port = StartProcess(process, {"--stdin-lifetime", "--data-dir", files.Root()}, &line);
    ASSERT_NE(port, 0) << line.toStdString();

    const std::string bytes = "from the executable";
    const StorePolicy policy = FetchStorePolicy(port, Md5Hex(bytes), "e.txt");
    ASSERT_EQ(policy.fields.size(), 7u);
    // Signed with the secret of the environment.
    const QString date = QString::fromStdString(FieldValue(policy.fields, "x-amz-date")).left(8);
    EXPECT_EQ(FieldValue(policy.fields, "x-amz-signature"),
              SigV4::PolicySignature(kSecret, date, "us-east-1",
                                     QByteArray::fromStdString(FieldValue(policy.fields, "policy")))
                  .toStdString());
    EXPECT_EQ(PostForm(port, "/storage/components", BuildForm(policy.fields, {{"e.txt", bytes}})).status, 200);
    const std::string target = "/structural/project/p/suite/upload/uri?md5=" + Md5Hex(bytes) + "&md=&name=e";
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "env-token"}}).status, 200);
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "dev-token"}}).status, 401);

    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QString output = QString::fromLatin1(process.readAllStandardOutput());
    EXPECT_TRUE(output.isEmpty()) << "exactly one line on stdout, got more: " << output.toStdString();
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_FALSE(errors.contains(kSecret));

    // The objects stay in the data dir for the next server.
    DevServer server(TestOptions(files.Root()));
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))).toStdString(), policy.objectKey);
}

TEST(ExecutableTest, UsesTheTokenOptionAndATemporaryDataDir)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QString line;
    const quint16 port = StartProcess(process, {"--stdin-lifetime", "--token", "opt-token", "--port", "0"}, &line);
    ASSERT_NE(port, 0) << line.toStdString();
    const std::string target = "/structural/project/p/suite/upload/uri?md5=" + Md5Hex("a") + "&md=&name=a";
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "opt-token"}}).status, 200);
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    const QRegularExpressionMatch dir = QRegularExpression("data dir (\\S+)").match(errors);
    ASSERT_TRUE(dir.hasMatch()) << errors.toStdString();
    EXPECT_FALSE(QDir(dir.captured(1)).exists()) << "its own temporary dir goes with it";
}

TEST(ExecutableTest, ExitCodesForUsageErrorsAndATakenPort)
{
    DevServer blocker(TestOptions());
    ASSERT_TRUE(blocker.Start());
    const std::vector<std::pair<QStringList, int>> cases = {
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "abc"}, 2},
        {{"--data-dir"}, 2},
        {{"--bogus"}, 2},
        {{"--help"}, 0},
        {{"--port", QString::number(blocker.Port())}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess process;
        process.start(kExecutable, arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), code);
        if (code != 0) {
            EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
            EXPECT_FALSE(process.readAllStandardError().isEmpty());
        }
    }
}

}  // namespace
}  // namespace kaduhoz::devserver::test
