// The worker processes end with the command, also when it is killed
// outright, and hold none of its secrets; no address the command writes
// carries its password.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "UploadProcess.h"

#include <support/ClosedLoopbackPort.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <csignal>
#include <ostream>
#include <vector>

namespace kaduhoz::test {
namespace {

#ifdef __linux__

// "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses.
bool StatOf(qint64 pid, char* state, qint64* parent)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const int end = stat.lastIndexOf(')');
    if (end < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return false;
    *state = fields[0].at(0);
    *parent = fields[1].toLongLong();
    return true;
}

std::vector<qint64> ChildrenOf(qint64 parent)
{
    std::vector<qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        char state = 0;
        qint64 ppid = 0;
        if (number && StatOf(pid, &state, &ppid) && ppid == parent)
            children.push_back(pid);
    }
    return children;
}

// Gone, or ended and waiting for its new parent to reap it.
bool Ended(qint64 pid)
{
    char state = 0;
    qint64 parent = 0;
    return !StatOf(pid, &state, &parent) || state == 'Z' || state == 'X';
}

TEST(WorkerIsolation, WorkersHoldNoSecretAndEndWhenTheCommandIsKilled)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    devserver::Faults faults;
    faults.storageDelayMs = 120000;  // each worker waits on the storage until the end
    platform.Server().SetFaults(faults);
    TempFiles files;
    const QString secretKey = QStringLiteral("s3-secret-key-never-inherited-4410");
    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("KADUHOZ_TOKEN"), LoopbackPlatform::kToken);
    environment.insert(QStringLiteral("KADUHOZ_S3_SECRET_KEY"), secretKey);
    environment.insert(QStringLiteral("KADUHOZ_TEST_MARK"), QStringLiteral("inherited"));
    // Overridden by the options, but still in the command's environment.
    const QString addressPassword = QStringLiteral("address-password-3071");
    environment.insert(QStringLiteral("KADUHOZ_PLATFORM_URL"),
                       QStringLiteral("http://user:%1@127.0.0.1:9").arg(addressPassword));
    environment.insert(QStringLiteral("KADUHOZ_STORE_URL"), QStringLiteral("http://user:%1@127.0.0.1:9").arg(addressPassword));
    const QString signingSecret = QStringLiteral("signing-secret-never-inherited-5120");
    environment.insert(QStringLiteral("KADUHOZ_DEVSERVER_SECRET"), signingSecret);
    const QStringList arguments = {QStringLiteral("--platform"), platform.Server().PlatformUrl(),
                                   QStringLiteral("--store"), platform.Server().StoreUrl(),
                                   QStringLiteral("--jobs"), QStringLiteral("2"),
                                   // A line per step, to see both files under way.
                                   QStringLiteral("--verbose"),
                                   QString::fromStdWString(files.Write(QStringLiteral("a.kdc"), "aaaa")),
                                   QString::fromStdWString(files.Write(QStringLiteral("b.kdc"), "bbbb"))};

    UploadProcess run(arguments, environment);
    ASSERT_TRUE(run.Started());
    // Both files under way, in either order.
    const QRegularExpression uploading(QStringLiteral("[ab]\\.kdc .*: uploading"));
    ASSERT_TRUE(run.WaitForLine(uploading)) << run.OutSoFar().toStdString();
    ASSERT_TRUE(run.WaitForLine(uploading)) << run.OutSoFar().toStdString();
    const std::vector<qint64> workers = ChildrenOf(run.Pid());
    ASSERT_EQ(workers.size(), 2u);
    for (qint64 worker : workers) {
        QFile file(QStringLiteral("/proc/%1/environ").arg(worker));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray environ = file.readAll();
        EXPECT_TRUE(environ.contains("KADUHOZ_TEST_MARK=inherited"));
        EXPECT_FALSE(environ.contains("KADUHOZ_TOKEN"));
        EXPECT_FALSE(environ.contains(LoopbackPlatform::kToken.toUtf8()));
        EXPECT_FALSE(environ.contains(secretKey.toUtf8()));
        EXPECT_FALSE(environ.contains(addressPassword.toUtf8()));
        EXPECT_FALSE(environ.contains(signingSecret.toUtf8()));
    }

    run.Signal(SIGKILL);
    run.Finish();
    // A guard only: the workers end as soon as the kernel tells them.
    QElapsedTimer guard;
    guard.start();
    for (qint64 worker : workers) {
        while (!Ended(worker) && guard.elapsed() < 60000)
            QThread::msleep(10);
        EXPECT_TRUE(Ended(worker)) << "worker " << worker << " outlived the command";
    }
}

#endif

#ifndef _WIN32

struct AddressCase
{
    const char* label;
    bool reachable;     // else every address is a closed port
    const char* said;   // on standard error, with the address as %1
    int exitCode;
};

void PrintTo(const AddressCase& value, std::ostream* out)
{
    *out << value.label;
}

class PasswordTest : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(PasswordTest, AddressesAreWrittenWithoutTheirPassword)
{
    const AddressCase& c = GetParam();
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    const ClosedLoopbackPort closed;
    const int port = c.reachable ? platform.Server().Port() : closed.Port();
    const QString plain = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString withPassword = QStringLiteral("http://user:PASSWORD-5518@127.0.0.1:%1").arg(port);
    const QStringList arguments = {QStringLiteral("--platform"), withPassword, QStringLiteral("--store"),
                                   withPassword + QStringLiteral("/store"), QStringLiteral("--token"),
                                   QStringLiteral("wrong-token"), QStringLiteral("--retries"), QStringLiteral("0"),
                                   QStringLiteral("--json"), QStringLiteral("--verbose"),
                                   QString::fromStdWString(files.Write(QStringLiteral("a.kdc"), "aaaa"))};

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_FALSE(run.All().contains(QStringLiteral("PASSWORD-5518"))) << run.All().toStdString();
    EXPECT_TRUE(run.Err().contains(QString::fromLatin1(c.said).arg(plain))) << run.Err().toStdString();
    const QJsonObject report = run.Json();
    EXPECT_EQ(report.value(QStringLiteral("platform")).toString(), plain);
    EXPECT_EQ(report.value(QStringLiteral("store")).toString(), plain + QStringLiteral("/store"));
}

INSTANTIATE_TEST_SUITE_P(
    Output, PasswordTest,
    ::testing::Values(AddressCase{"RejectedToken", true, "the platform at %1 rejected the token", 3},
                      AddressCase{"StoreUnreachable", false, "cannot reach the store service at %1/store", 4}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
