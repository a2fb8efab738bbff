// A batch stops when a service is gone: once a file has failed for want of
// the store, the platform or the storage host after all its retries, the next
// file asks that service once, and when it fails the same way the rest is not
// started.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <support/ClosedLoopbackPort.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <ostream>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

constexpr int kFiles = 40;
constexpr int kRetries = 2;

enum class Gone { Store, Platform, Storage };

struct GoneCase
{
    const char* label;
    Gone gone;
    int jobs;
    const char* stopped; // the start of the stop line, before the address
    int storagePosts;
};

void PrintTo(const GoneCase& value, std::ostream* out)
{
    *out << value.label;
}

class ServiceGoneTest : public ::testing::TestWithParam<GoneCase>
{
protected:
    LoopbackPlatform m_platform;
    TempFiles m_files;
};

TEST_P(ServiceGoneTest, StopsAfterTheNextFileMeetsItGone)
{
    const GoneCase& c = GetParam();
    ASSERT_TRUE(m_platform.Started());
    const ClosedLoopbackPort closedPort;
    const quint16 port = closedPort.Port();
    const QString closed = closedPort.Url();
    const bool storeGone = c.gone == Gone::Store;
    QStringList arguments = {QStringLiteral("--json"), QStringLiteral("--retries"), QString::number(kRetries),
                             QStringLiteral("--jobs"), QString::number(c.jobs)};
    QProcessEnvironment environment = CleanEnvironment();
    QString gone;  // the address the command names
    if (c.gone == Gone::Storage) {
        // The embedded emulator hands out policies for a store nobody runs.
        gone = QStringLiteral("127.0.0.1:%1").arg(port);
        environment.insert(QStringLiteral("KADUHOZ_S3_SECRET_KEY"), QStringLiteral("secret-key-1"));
        arguments << QStringLiteral("--s3-endpoint") << closed << QStringLiteral("--s3-bucket") << QStringLiteral("b")
                  << QStringLiteral("--s3-access-key") << QStringLiteral("access-key-1");
    } else {
        const QString store = storeGone ? closed + QStringLiteral("/store") : m_platform.Server().StoreUrl();
        const QString platform = storeGone ? m_platform.Server().PlatformUrl() : closed;
        gone = storeGone ? store : platform;
        arguments << QStringLiteral("--platform") << platform << QStringLiteral("--store") << store
                  << QStringLiteral("--token") << LoopbackPlatform::kToken;
    }
    for (int i = 0; i < kFiles; ++i)
        arguments << QString::fromStdWString(m_files.Write(QStringLiteral("f%1.kdc").arg(i), QByteArray(100 + i, 'g')));

    const ProcessResult run = RunUpload(arguments, environment);

    // The files first under way fail after their retries, one more file asks
    // once, and none after it starts.
    const int notStarted = kFiles - c.jobs - 1;
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.Err().contains(QStringLiteral("%1%2 cannot be reached: stopping; %3 files not started")
                                       .arg(QLatin1String(c.stopped), gone)
                                       .arg(notStarted)))
        << run.Err().toStdString();
    const QJsonObject report = run.Json();
    const QJsonObject summary = report.value(QStringLiteral("summary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("notStarted")).toInt(), notStarted) << run.Out().toStdString();
    EXPECT_EQ(summary.value(QStringLiteral("registered")).toInt(), 0);
    const QJsonArray tasks = report.value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), kFiles);
    // A file that failed first had every attempt; its error names the service.
    int failedAfterRetries = 0;
    for (int i = 0; i < c.jobs; ++i) {
        const QJsonObject task = tasks[i].toObject();
        if (task.value(QStringLiteral("state")).toString() != QLatin1String("failed"))
            continue;  // ended while under way when the batch stopped
        EXPECT_TRUE(task.value(QStringLiteral("error")).toString().contains(gone))
            << task.value(QStringLiteral("error")).toString().toStdString();
        if (c.gone == Gone::Platform || task.value(QStringLiteral("attempts")).toInt() == 1 + kRetries)
            ++failedAfterRetries;
    }
    EXPECT_GE(failedAfterRetries, 1) << run.Out().toStdString();
    // The one that asked once failed the same way, without an attempt of the library.
    const QJsonObject asked = tasks[c.jobs].toObject();
    EXPECT_EQ(asked.value(QStringLiteral("state")).toString(), QStringLiteral("failed")) << run.Out().toStdString();
    EXPECT_TRUE(asked.value(QStringLiteral("error")).toString().contains(gone));
    for (int i = c.jobs + 1; i < kFiles; ++i)
        EXPECT_EQ(tasks[i].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("not started")) << i;
    // A platform gone costs the uploads of the files under way, no more.
    EXPECT_EQ(m_platform.StoragePosts(), c.storagePosts);
    EXPECT_EQ(m_platform.Components(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceGoneTest,
    ::testing::Values(GoneCase{"StoreGoneOneAtATime", Gone::Store, 1, "the store service at ", 0},
                      GoneCase{"StoreGoneFourAtATime", Gone::Store, 4, "the store service at ", 0},
                      GoneCase{"PlatformGoneOneAtATime", Gone::Platform, 1, "the platform at ", 1},
                      GoneCase{"StorageHostGoneOneAtATime", Gone::Storage, 1, "the storage host ", 0}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
