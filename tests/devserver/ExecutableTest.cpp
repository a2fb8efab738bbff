/*
 * Runs the built emulator as a child process and checks what a caller relies on: its one line on
 * stdout, exit codes, secrets, data dir lock and TLS. StartProcess reads the port from that line,
 * the tests send requests to it, and closing the child's stdin ends a server started with
 * --stdin-lifetime. Output left in the pipes is read after the exit, when it is complete. Several
 * tests then look at the data dir, or start an in-process DevServer on it, to see what the child
 * left behind.
 */
#include "DevServerTestUtil.h"

#include <DevServer/SigV4.h>

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace kaduhoz::devserver::test {
namespace {

const QString kExecutable = QStringLiteral(KADUHOZ_DEVSERVER_EXECUTABLE);

// Starts the executable and reads its first line; the port is 0 on failure.
quint16 StartProcess(QProcess& process, const QStringList& arguments, QString* line)
{
    // The caller sets the environment and channels beforehand, since they take effect only at the
    // start.
    process.start(kExecutable, arguments);
    if (!process.waitForStarted(10000)) {
        return 0;
    }
    // Output can arrive in pieces, so this waits for a full line. A child that exits early ends
    // the loop too, and whatever it wrote is then handed back in *line for the failure message.
    while (!process.canReadLine() && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
    }
    *line = QString::fromLatin1(process.readLine());
    // The pattern is anchored at both ends, so additional text on the line counts as a failure. A
    // line ending in ":8123" and a newline gives port 8123.
    const QRegularExpressionMatch match =
        QRegularExpression("^kaduhoz-devserver listening on http://127\\.0\\.0\\.1:(\\d+)\\n$").match(*line);
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

TEST(ExecutableTest, PrintsItsLineServesAndStopsWhenStdinEnds)
{
    kaduhoz::test::TempFiles files;
    QProcess process;
    // The child needs the rest of the system environment to run, so the two variables are added to
    // a copy of it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KADUHOZ_DEVSERVER_SECRET", kSecret);
    environment.insert("KADUHOZ_DEVSERVER_TOKEN", "env-token");
    process.setProcessEnvironment(environment);
    QString line;
    const quint16 port = StartProcess(process, {"--stdin-lifetime", "--data-dir", files.Root()}, &line);
    ASSERT_NE(port, 0) << line.toStdString();

    const std::string bytes = "from the executable";
    const StorePolicy policy = FetchStorePolicy(port, Md5Hex(bytes), "e.txt");
    // A count other than seven would mean that the policy's form has changed.
    ASSERT_EQ(policy.fields.size(), 7u);
    // Signed with the secret of the environment.
    const QString date = QString::fromStdString(FieldValue(policy.fields, "x-amz-date")).left(8);
    // The signature is worked out again over the policy field as received, still in Base64. The
    // date is the first eight characters of x-amz-date, the part before the "T".
    EXPECT_EQ(FieldValue(policy.fields, "x-amz-signature"),
              SigV4::PolicySignature(kSecret, date, "us-east-1",
                                     QByteArray::fromStdString(FieldValue(policy.fields, "policy")))
                  .toStdString());
    EXPECT_EQ(PostForm(port, "/storage/components", BuildForm(policy.fields, {{"e.txt", bytes}})).status, 200);
    const std::string target = "/structural/project/p/suite/upload/uri?md5=" + Md5Hex(bytes) + "&md=&name=e";
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "env-token"}}).status, 200);
    // The token from the environment replaces the default one instead of adding to it, so the
    // default is now refused.
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "dev-token"}}).status, 401);

    // This is the end of stdin for the child, which --stdin-lifetime turns into an orderly stop
    // with exit code 0.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // StartProcess has already taken the first line out of the pipe, so anything still here would
    // be a second one.
    const QString output = QString::fromLatin1(process.readAllStandardOutput());
    EXPECT_TRUE(output.isEmpty()) << "exactly one line on stdout, got more: " << output.toStdString();
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_FALSE(errors.contains(kSecret));

    // The objects stay in the data dir for the next server.
    DevServer server(TestOptions(files.Root()));
    // This can succeed only because the child has ended: a data dir in use is refused to a second
    // server.
    ASSERT_TRUE(server.Start());
    // The in-process server never saw the upload, so the key it gives must come from what the
    // child stored on disk.
    EXPECT_EQ(server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))).toStdString(), policy.objectKey);
}

TEST(ExecutableTest, UsesTheTokenOptionAndATemporaryDataDir)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QString line;
    // Port 0 lets the system pick a free port, so the real one is known only from the printed
    // line. No --data-dir is given, which makes the server use a directory of its own.
    const quint16 port = StartProcess(process, {"--stdin-lifetime", "--token", "opt-token", "--port", "0"}, &line);
    ASSERT_NE(port, 0) << line.toStdString();
    const std::string target = "/structural/project/p/suite/upload/uri?md5=" + Md5Hex("a") + "&md=&name=a";
    EXPECT_EQ(Request(port, "GET", target, {{"Authorization", "opt-token"}}).status, 200);
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    // The name of that directory appears only on stderr, so it is taken from the log after the
    // exit.
    const QRegularExpressionMatch dir = QRegularExpression("data dir (\\S+)").match(errors);
    ASSERT_TRUE(dir.hasMatch()) << errors.toStdString();
    EXPECT_FALSE(QDir(dir.captured(1)).exists()) << "its own temporary dir goes with it";
}

TEST(ExecutableTest, ControlRoutesNeedTheSecretOnlyItsOwnerCanRead)
{
    kaduhoz::test::TempFiles files;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QString line;
    const quint16 port = StartProcess(process, {"--stdin-lifetime", "--data-dir", files.Root()}, &line);
    ASSERT_NE(port, 0) << line.toStdString();
    QFile file(files.Root() + "/.devserver-control");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string secret = file.readAll().toStdString();
    file.close();
    // The secret is made by the server and not set by the test, so only a minimum length can be
    // checked.
    EXPECT_GE(secret.size(), 32u);
    // The mask keeps just the group and other bits. Mode 0600 leaves nothing and passes, while
    // 0640 leaves ReadGroup and fails.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                    | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    // An empty header must count as a wrong secret, for reading the faults as well as for setting
    // them.
    EXPECT_EQ(Request(port, "GET", "/__dev/faults", {{kControlHeader, ""}}).status, 401);
    EXPECT_EQ(Request(port, "POST", "/__dev/faults", {{kControlHeader, ""}}, "{\"storeStatus\":500}").status, 401);
    // The control secret guards the control routes only; the store answers without it.
    EXPECT_EQ(Request(port, "GET", "/store/objects?md5=" + Md5Hex("x")).status, 200);
    EXPECT_EQ(Request(port, "GET", "/__dev/faults", {{kControlHeader, secret}}).status, 200);

    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    // The log may say where the secret lies, so that a caller can find it, but must not contain
    // the secret itself.
    EXPECT_TRUE(errors.contains(files.Root() + "/.devserver-control")) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QString::fromStdString(secret)));
    // QFile keeps the file name after close(), so this asks the disk again.
    EXPECT_FALSE(file.exists()) << "removed when the server stops";
}

TEST(ExecutableTest, ExitCodesForUsageErrorsAndATakenPort)
{
    // Holds a port for the whole test, so that the case using blocker.Port() meets one that is
    // taken.
    DevServer blocker(TestOptions());
    ASSERT_TRUE(blocker.Start());
    // Code 2 stands for arguments that are wrong in themselves, such as 70000, which is above the
    // highest port 65535, or a certificate without --tls or without its key. Code 1 stands for
    // well-formed arguments that fail at the start: the taken port and the certificate files that
    // do not exist.
    const std::vector<std::pair<QStringList, int>> cases = {
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "abc"}, 2},
        {{"--data-dir"}, 2},
        {{"--bogus"}, 2},
        {{"--help"}, 0},
        {{"--port", QString::number(blocker.Port())}, 1},
        {{"--idle-timeout", "0"}, 2},
        {{"--cert", "c.pem", "--key", "k.pem"}, 2},
        {{"--tls", "--cert", "c.pem"}, 2},
        {{"--tls", "--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess process;
        process.start(kExecutable, arguments);
        // No case passes --stdin-lifetime or closes stdin, so each child has to end by itself. One
        // that started serving would run into this limit.
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), code);
        // A failed start must leave stdout empty, since callers take the first line there as the
        // server's address, and must explain itself on stderr. The help case is left out because
        // it prints by design.
        if (code != 0) {
            EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
            EXPECT_FALSE(process.readAllStandardError().isEmpty());
        }
    }
}

// Whoever starts a second server on a data dir in use: this process, the
// emulator's executable, or the command-line host that embeds it.
struct SecondStart {
    // Names the case in the failure output through SCOPED_TRACE.
    const char* label;
    QString program;  // empty: a server in this process
    QStringList arguments;
    int exitCode;  // the command's code for an emulator that would not start
};

TEST(DataDirLockTest, ASecondServerOnADataDirInUseFailsNamingTheDirAndTheHolder)
{
    kaduhoz::test::TempFiles files;
    // The messages are compared with this string below, so the path is made absolute first.
    const QString dataDir = QDir(files.Root() + "/data").absolutePath();
    QProcess holder;
    QString line;
    ASSERT_NE(StartProcess(holder, {"--stdin-lifetime", "--data-dir", dataDir}, &line), 0) << line.toStdString();
    // The holder is a separate process, so its pid differs from that of this test and the message
    // must name the right one.
    const QString holderPid = QStringLiteral("pid %1").arg(holder.processId());
    // The upload command gets a file that exists, so the locked data dir is what makes it fail.
    const QString file = QString::fromStdWString(files.Write("lock.kdc", "locked out"));

    // The 0 of the first row is not used, because an in-process server reports through Start() and
    // not through an exit code.
    const std::vector<SecondStart> starts = {
        {"a server in this process", QString(), {}, 0},
        {"kaduhoz-devserver", kExecutable, {"--data-dir", dataDir}, 1},
        {"kaduhoz-upload --data-dir", QStringLiteral(KADUHOZ_UPLOAD_EXECUTABLE), {"--data-dir", dataDir, file}, 7},
    };
    for (const SecondStart& start : starts) {
        SCOPED_TRACE(start.label);
        QString error;
        if (start.program.isEmpty()) {
            DevServer second(TestOptions(dataDir));
            EXPECT_FALSE(second.Start(&error));
            // A server that failed to start has no port.
            EXPECT_EQ(second.Port(), 0);
        } else {
            QProcess second;
            second.start(start.program, start.arguments);
            ASSERT_TRUE(second.waitForFinished(20000));
            EXPECT_EQ(second.exitCode(), start.exitCode);
            error = QString::fromLocal8Bit(second.readAllStandardError());
        }
        // Both branches leave their message in error, from Start() or from stderr, so the same two
        // checks serve all three starts. The path is expected with the platform's separators.
        EXPECT_TRUE(error.contains(QDir::toNativeSeparators(dataDir))) << error.toStdString();
        EXPECT_TRUE(error.contains(holderPid)) << error.toStdString();
    }

    // The holder was not disturbed: what it stores is there after it ends.
    const quint16 port = static_cast<quint16>(
        QRegularExpression("(\\d+)\\n$").match(line).captured(1).toUInt());
    // The port comes from the holder's first line, which was kept in line. An upload that works
    // now shows that the refused starts did not harm the running holder.
    const std::string key = Upload(port, "kept by the holder", "h.kdc");
    ASSERT_FALSE(key.empty());
    holder.closeWriteChannel();
    // The next server can have the data dir only once the holder is gone, so its end must come
    // before next.Start().
    ASSERT_TRUE(holder.waitForFinished(20000));
    EXPECT_EQ(holder.exitCode(), 0);
    DevServer next(TestOptions(dataDir));
    QString error;
    ASSERT_TRUE(next.Start(&error)) << error.toStdString();
    EXPECT_EQ(next.ObjectBytes(QString::fromStdString(key)), QByteArray("kept by the holder"));
}

TEST(DataDirLockTest, TheLockLastsOverRestartsAndDiesWithItsHolder)
{
    kaduhoz::test::TempFiles files;
    const QString dataDir = files.Root() + "/data";
    {
        DevServer first(TestOptions(dataDir));
        ASSERT_TRUE(first.Start());
        first.Stop();
        DevServer meanwhile(TestOptions(dataDir));
        // Stop() ends the serving but not the hold on the directory; the hold goes with the
        // DevServer object.
        EXPECT_FALSE(meanwhile.Start()) << "a stopped server keeps its data dir for its next start";
        // The first server can start again although another one has tried in between. The end of
        // this block destroys both objects and frees the directory for the process below.
        ASSERT_TRUE(first.Start());
    }
    // A holder killed without a chance to clean up leaves its lock file; a
    // lock whose process is gone is free.
    QProcess killed;
    QString line;
    ASSERT_NE(StartProcess(killed, {"--stdin-lifetime", "--data-dir", dataDir}, &line), 0) << line.toStdString();
    // Unlike closeWriteChannel() in the other tests, kill() gives the child no chance to tidy up.
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished(20000));
    DevServer after(TestOptions(dataDir));
    QString error;
    // Start() has to see that the process named by the leftover lock is gone and take the
    // directory over.
    EXPECT_TRUE(after.Start(&error)) << error.toStdString();
}

// One GET over TLS that trusts only the given CA and checks the host's name.
std::string GetOverTls(quint16 port, const std::string& caFile, const std::string& target)
{
    namespace ssl = boost::asio::ssl;
    // The result is either the raw answer with its status line and headers, or a text starting
    // with "cannot load the CA: " or "handshake: ", so callers tell the outcomes apart by the
    // start of the string.
    boost::asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ec;
    context.load_verify_file(caFile, ec);
    if (ec) {
        return "cannot load the CA: " + ec.message();
    }
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    // The certificate has to chain to the loaded CA and also be made out for 127.0.0.1. Both
    // checks must be set before the handshake, which is when they run.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    // The TCP connection is made on the layer below TLS. If it fails, the handshake is skipped and
    // the error is returned under the same "handshake: " start.
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) {
        stream.handshake(ssl::stream_base::client, ec);
    }
    if (ec) {
        return "handshake: " + ec.message();
    }
    // "Connection: close" makes the server end the stream after its answer. The read loop stops
    // only on an error or the end of the stream, so a kept connection would leave it waiting.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(request), ec);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        // The bytes are added before ec is looked at, so data that comes together with the end is
        // kept.
        answer.append(buffer, n);
        if (ec) {
            break;
        }
    }
    return answer;
}

TEST(ExecutableTest, ServesHttpsWithACertificateMadeAtStart)
{
    kaduhoz::test::TempFiles files;
    QProcess process;
    // StartProcess accepts only an http address, so this test reads the line itself and expects
    // https.
    process.start(kExecutable, {"--tls", "--stdin-lifetime", "--data-dir", files.Root()});
    ASSERT_TRUE(process.waitForStarted(10000));
    while (!process.canReadLine() && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
    }
    const QRegularExpressionMatch match = QRegularExpression("^kaduhoz-devserver listening on https://127\\.0\\.0\\.1:(\\d+)\\n$")
                                              .match(QString::fromLatin1(process.readLine()));
    ASSERT_TRUE(match.hasMatch());
    const quint16 port = static_cast<quint16>(match.captured(1).toUInt());
    const QString ca = files.Root() + "/tls/ca.pem";
    ASSERT_TRUE(QFileInfo::exists(ca));

    const std::string answer = GetOverTls(port, ca.toStdString(), "/store/objects?md5=" + Md5Hex("x"));
    // rfind with position 0 matches only at the very start, so this tests for a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // Nothing was uploaded, so the lookup answers 200 with an empty key.
    EXPECT_NE(answer.find("\"objectKey\":\"\""), std::string::npos) << answer;
    // A client that trusts another CA gets no answer.
    const QString otherCa = files.Root() + "/other.pem";
    {
        DevServerOptions options = TestOptions(files.Root() + "/other");
        options.tls = true;
        DevServer other(options);
        ASSERT_TRUE(other.Start());
        // The second server makes a CA of its own. It is copied out while that server still
        // exists, to a path outside its data dir.
        QFile::copy(other.TlsCaFile(), otherCa);
    }
    // The prefix matters: if the copy had failed, the text would start with "cannot load the CA: "
    // and the test would fail instead of passing for the wrong reason.
    EXPECT_EQ(GetOverTls(port, otherCa.toStdString(), "/store/objects?md5=" + Md5Hex("x")).rfind("handshake: ", 0), 0u);

    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_TRUE(errors.contains("clients trust the CA in " + ca)) << errors.toStdString();
    // PEM key blocks carry these words in their header, so finding them would mean that a key was
    // logged.
    EXPECT_FALSE(errors.contains("PRIVATE KEY"));
}

}  // namespace
}  // namespace kaduhoz::devserver::test
