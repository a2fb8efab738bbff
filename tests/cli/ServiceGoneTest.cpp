// A batch stops when a service is gone: once a file has failed for want of
// the store or the platform after all its retries, the next file asks that
// service once, and when it fails the same way the rest is not started.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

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

struct GoneCase
{
    const char* label;
    bool storeGone;      // else the platform is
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
    const quint16 port = ClosedLoopbackPort();
    ASSERT_NE(port, 0);
    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString store = c.storeGone ? closed + QStringLiteral("/store") : m_platform.Server().StoreUrl();
    const QString platform = c.storeGone ? m_platform.Server().PlatformUrl() : closed;
    QStringList arguments = {QStringLiteral("--platform"), platform, QStringLiteral("--store"), store,
                             QStringLiteral("--token"), LoopbackPlatform::kToken, QStringLiteral("--json"),
                             QStringLiteral("--retries"), QString::number(kRetries), QStringLiteral("--jobs"),
                             QString::number(c.jobs)};
    for (int i = 0; i < kFiles; ++i)
        arguments << QString::fromStdWString(m_files.Write(QStringLiteral("f%1.kdc").arg(i), QByteArray(100 + i, 'g')));

    const ProcessResult run = RunUpload(arguments);

    // The files first under way fail after their retries, one more file asks
    // once, and none after it starts.
    const int notStarted = kFiles - c.jobs - 1;
    EXPECT_EQ(run.exitCode, 1);
    const QString gone = QString::fromLatin1(c.stopped) + (c.storeGone ? store : platform);
    EXPECT_TRUE(run.Err().contains(
        QStringLiteral("%1 cannot be reached: stopping; %2 files not started").arg(gone).arg(notStarted)))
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
        EXPECT_TRUE(task.value(QStringLiteral("error")).toString().contains(c.storeGone ? store : platform))
            << task.value(QStringLiteral("error")).toString().toStdString();
        if (!c.storeGone || task.value(QStringLiteral("attempts")).toInt() == 1 + kRetries)
            ++failedAfterRetries;
    }
    EXPECT_GE(failedAfterRetries, 1) << run.Out().toStdString();
    // The one that asked once failed the same way, without an attempt of the library.
    const QJsonObject asked = tasks[c.jobs].toObject();
    EXPECT_EQ(asked.value(QStringLiteral("state")).toString(), QStringLiteral("failed")) << run.Out().toStdString();
    EXPECT_TRUE(asked.value(QStringLiteral("error")).toString().contains(c.storeGone ? store : platform));
    for (int i = c.jobs + 1; i < kFiles; ++i)
        EXPECT_EQ(tasks[i].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("not started")) << i;
    // A platform gone costs the uploads of the files under way, no more.
    EXPECT_EQ(m_platform.StoragePosts(), c.storagePosts);
    EXPECT_EQ(m_platform.Components(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceGoneTest,
    ::testing::Values(GoneCase{"StoreGoneOneAtATime", true, 1, "the store service at ", 0},
                      GoneCase{"StoreGoneFourAtATime", true, 4, "the store service at ", 0},
                      GoneCase{"PlatformGoneOneAtATime", false, 1, "the platform at ", 1}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
