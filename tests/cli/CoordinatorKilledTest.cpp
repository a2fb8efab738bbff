// The command killed outright (kill -9) while its workers wait: the port of
// its embedded emulator closes with it, and no worker outlives it by more
// than a moment, whatever it was waiting for. The embedded emulator meanwhile
// is no door to the user's token.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "UploadProcess.h"

#include <support/ScriptedHttpServer.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace kaduhoz::test {
namespace {

#ifdef __linux__

const QString kUserToken = QStringLiteral("the-users-real-token-5c1e");

// The workers the command started: its child processes.
std::vector<qint64> ChildrenOf(qint64 parent)
{
    // Reads the parent from the PPid line of each numeric /proc entry; a process that goes away
    // during the scan fails to open and is skipped.
    std::vector<qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile status(QStringLiteral("/proc/%1/status").arg(entry));
        if (!number || !status.open(QIODevice::ReadOnly))
            continue;
        const QRegularExpressionMatch ppid =
            QRegularExpression(QStringLiteral("\nPPid:\\s+(\\d+)")).match(QString::fromLatin1(status.readAll()));
        if (ppid.hasMatch() && ppid.captured(1).toLongLong() == parent)
            children.push_back(pid);
    }
    return children;
}

// Ended (a zombie nobody has reaped yet counts as ended).
bool Ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself hold spaces or a parenthesis, so the state is looked for
    // after the last one: in "12 (a) b) Z 1" it is the Z two characters on.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// A connection not made within 2 s counts as refused too, whatever the reason.
bool Refused(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    const bool connected = socket.waitForConnected(2000);
    socket.abort();
    return !connected;
}

// Polls `done` for up to 20 s: only a hang runs out of it.
template <typename F>
bool Eventually(F done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Returns the status code of the first response line, so "HTTP/1.1 401 ..." gives 401, or 0 when
// there is no connection or no such line. The request must be complete, with its blank line, since
// nothing is added to it here.
int HttpStatus(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write(request);
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    const QRegularExpressionMatch status = QRegularExpression(QStringLiteral("^HTTP/1\\.1 (\\d+)")).match(QString::fromLatin1(answer));
    return status.hasMatch() ? status.captured(1).toInt() : 0;
}

// With an external store but no platform named, the command starts its embedded emulator, and the
// worker's callback hangs on the store's HEAD. That leaves both an open port and a waiting worker
// at the moment of the kill.
TEST(CoordinatorKilled, TheEmbeddedEmulatorsPortClosesAndItsWorkersEnd)
{
    TempFiles files;
    const QByteArray bytes = "killed while registering";
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    // The external store takes the uploads; its answer to the callback's
    // HEAD never comes, so each worker waits in its callback.
    std::atomic<bool> release{false};
    ScriptedHttpServer store([&](ScriptedHttpServer::Exchange& exchange) {
        if (exchange.request().method == "POST") {
            // The ETag is the file's MD5 in quotes, as S3 returns it for a plain upload.
            exchange.Reply(200, std::string(), {{"ETag", "\"" + md5.toStdString() + "\""}});
            return;
        }
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        exchange.Close();
    });
    // Declared after the store and so destroyed before it, also when an assertion returns early:
    // handlers still looping on the flag are let go before the server is taken down.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd{release};

    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("KADUHOZ_TOKEN"), kUserToken);
    environment.insert(QStringLiteral("KADUHOZ_S3_SECRET_KEY"), QStringLiteral("store-secret"));
    // The time-out of 600 s is far beyond the 20 s or so that Eventually polls, so a worker that
    // ends in time did not end by its own time-out.
    QStringList arguments = {QStringLiteral("--s3-endpoint"), QString::fromStdString(store.Url()),
                             QStringLiteral("--s3-bucket"), QStringLiteral("b"), QStringLiteral("--s3-access-key"),
                             QStringLiteral("a"), QStringLiteral("--jobs"), QStringLiteral("2"),
                             QStringLiteral("--timeout"), QStringLiteral("600")};
    arguments << QString::fromStdWString(files.Write(QStringLiteral("one.kdc"), bytes));
    UploadProcess run(arguments, environment);
    ASSERT_TRUE(run.Started());
    // The port is chosen at run time and known only from this line on standard error, so the test
    // has to wait for it before it can send a request.
    ASSERT_TRUE(run.WaitForLine(QRegularExpression(QStringLiteral("using the local emulator at")),
                                UploadProcess::Channel::Error));
    const QRegularExpressionMatch address =
        QRegularExpression(QStringLiteral("emulator at http://127\\.0\\.0\\.1:(\\d+)")).match(run.ErrSoFar());
    ASSERT_TRUE(address.hasMatch()) << run.ErrSoFar().toStdString();
    const quint16 port = static_cast<quint16>(address.captured(1).toUInt());

    // Its control routes and platform routes are closed to other processes,
    // also to one that knows the user's token.
    const QByteArray host = "Host: 127.0.0.1\r\n";
    EXPECT_EQ(HttpStatus(port, "GET /__dev/requests HTTP/1.1\r\n" + host + "\r\n"), 401);
    EXPECT_EQ(HttpStatus(port, "POST /__dev/faults HTTP/1.1\r\n" + host
                                   + "Content-Length: 19\r\n\r\n{\"storeStatus\":500}"),
              401);
    // A lookup of the file's own digest with the user's token still gets 401: the emulator does
    // not accept that token as its own.
    EXPECT_EQ(HttpStatus(port, "GET /structural/project/p/suite/upload/uri?md5=" + md5.toLatin1()
                                   + "&md=&name=x HTTP/1.1\r\n" + host + "Authorization: " + kUserToken.toLatin1()
                                   + "\r\n\r\n"),
              401);

    // The HEAD shows that the worker is inside its callback. The message is evaluated only on
    // failure, so Finish() does not run on the normal path.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& request : store.Requests()) {
            if (request.method == "HEAD")
                return true;
        }
        return false;
    })) << "the callback reached the store: " << run.Finish().All().toStdString();
    // Taken before the kill: once the command is dead its children get another parent, and their
    // PPid no longer leads to them.
    const std::vector<qint64> workers = ChildrenOf(run.Pid());
    ASSERT_FALSE(workers.empty());

    // SIGKILL cannot be caught, so the command has no chance to close anything or to tell its
    // workers; what follows must come about without its help.
    run.Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return Refused(port); })) << "nothing holds the dead command's port";
    EXPECT_TRUE(Eventually([&] {
        for (const qint64 worker : workers) {
            if (!Ended(worker))
                return false;
        }
        return true;
    })) << "the workers end with the command";
    run.Finish();
}

// Here the platform is a server in the test process and outlives the command, so its connection to
// the worker stays open after the kill. The worker has to notice the command's end while it waits
// for an answer.
TEST(CoordinatorKilled, AWorkerWaitingForASilentPlatformEndsWithTheCommand)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    QStringList arguments = platform.Arguments();
    arguments << QStringLiteral("--jobs") << QStringLiteral("1") << QStringLiteral("--timeout") << QStringLiteral("600")
              << QString::fromStdWString(files.Write(QStringLiteral("slow.kdc"), "waits for its callback"));
    // The storage's answer waits: meanwhile the platform is made to answer
    // nothing for ten minutes, before the callback comes.
    devserver::Faults faults;
    faults.storageDelayMs = 1500;
    platform.Server().SetFaults(faults);
    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    // The platform is silenced only once the storage post has come in; with the delay set from the
    // start, the requests before the callback, such as the token check, would hang as well.
    ASSERT_TRUE(Eventually([&] { return platform.StoragePosts() > 0; }));
    faults.platformDelayMs = 600000;
    platform.Server().SetFaults(faults);
    // The lookup goes to a target under /suite/upload too, but as a GET; the POST is what tells
    // the callback apart.
    ASSERT_TRUE(Eventually([&] {
        const auto requests = platform.Server().Requests();
        return !requests.empty() && requests.back().target.find("/suite/upload") != std::string::npos
            && requests.back().method == "POST";
    })) << "the callback is under way";
    const std::vector<qint64> workers = ChildrenOf(run.Pid());
    // One job means one worker, so a second child here would be a process this test does not
    // watch.
    ASSERT_EQ(workers.size(), 1u);

    run.Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return Ended(workers[0]); })) << "the worker does not wait out the platform";
    run.Finish();
    platform.Server().SetFaults({});
}

#endif

} // namespace
} // namespace kaduhoz::test
