// What the command does when a service says no: a rejected token stops the
// batch before any upload, a transient storage failure is tried again, a
// permanent one is not, and a wait that lasts too long is named as a time-out.
// A file the store does not hold and gives no policy for is never taken for
// stored.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "UploadProcess.h"

#include <support/StoreStandIn.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <ostream>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

using devserver::Faults;

struct FailureCase
{
    const char* label;
    QString token;            // empty: the right one
    Faults faults;            // from the start
    bool healAfterFirstPost;  // the faults end once one storage POST has come
    QStringList options;
    int exitCode;
    int storagePosts;
    int components;
    int firstAttempts;        // of the first file
    const char* firstError;   // part of the first file's error; "" for none
    const char* stderrText;   // part of standard error; "" for no check
};

void PrintTo(const FailureCase& value, std::ostream* out)
{
    *out << value.label;
}

Faults StorageStatus(int status)
{
    Faults faults;
    faults.storageStatus = status;
    return faults;
}

Faults StoreDelay(int ms)
{
    Faults faults;
    faults.storeDelayMs = ms;
    return faults;
}

class FailureHandlingTest : public ::testing::TestWithParam<FailureCase>
{
protected:
    LoopbackPlatform m_platform;
    TempFiles m_files;
};

TEST_P(FailureHandlingTest, EndsEachFileAsTheServiceAnswers)
{
    const FailureCase& c = GetParam();
    ASSERT_TRUE(m_platform.Started());
    QStringList arguments = m_platform.Arguments(c.token.isEmpty() ? LoopbackPlatform::kToken : c.token);
    arguments << QStringLiteral("--json") << QStringLiteral("--jobs") << QStringLiteral("4") << c.options;
    for (int i = 0; i < 3; ++i)
        arguments << QString::fromStdWString(m_files.Write(QStringLiteral("f%1.kdc").arg(i), QByteArray(5000 + i, 'q')));
    m_platform.Server().SetFaults(c.faults);

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    if (c.healAfterFirstPost) {
        QElapsedTimer guard;
        guard.start();
        while (m_platform.StoragePosts() == 0 && guard.elapsed() < 60000)
            QThread::msleep(2);
        m_platform.Server().SetFaults(Faults());
    }
    const ProcessResult result = run.Finish();

    EXPECT_EQ(result.exitCode, c.exitCode) << result.All().toStdString();
    EXPECT_EQ(m_platform.StoragePosts(), c.storagePosts);
    EXPECT_EQ(m_platform.Components(), static_cast<size_t>(c.components));
    const QJsonArray tasks = result.Json().value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 3) << result.Out().toStdString();
    const QJsonObject first = tasks[0].toObject();
    EXPECT_EQ(first.value(QStringLiteral("attempts")).toInt(), c.firstAttempts) << result.Out().toStdString();
    if (*c.firstError == '\0') {
        EXPECT_TRUE(first.value(QStringLiteral("error")).isNull());
    } else {
        EXPECT_TRUE(first.value(QStringLiteral("error")).toString().contains(QLatin1String(c.firstError)))
            << first.value(QStringLiteral("error")).toString().toStdString();
    }
    if (*c.stderrText != '\0') {
        EXPECT_TRUE(result.Err().contains(QLatin1String(c.stderrText))) << result.Err().toStdString();
    }
    EXPECT_FALSE(result.All().contains(QStringLiteral("wrong-token-31")));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailureHandlingTest,
    ::testing::Values(
        // The token is asked about first: no file is started.
        FailureCase{"RejectedTokenStopsBeforeAnyUpload", QStringLiteral("wrong-token-31"), Faults(), false, {}, 3, 0,
                    0, 0, "rejected the token (HTTP 401)", "rejected the token; the batch was stopped"},
        // One file at a time, so that only the first meets the 503.
        FailureCase{"Storage503ThenRetriedTo200", QString(), StorageStatus(503), true,
                    {QStringLiteral("--retries"), QStringLiteral("3"), QStringLiteral("--jobs"), QStringLiteral("1")},
                    0, 4, 3, 2, "", ""},
        FailureCase{"Storage403IsNotRetried", QString(), StorageStatus(403), false,
                    {QStringLiteral("--retries"), QStringLiteral("3")}, 1, 3, 0, 1, "answered HTTP 403", ""},
        FailureCase{"Storage503WithoutRetriesFailsNamingTheStatus", QString(), StorageStatus(503), false,
                    {QStringLiteral("--retries"), QStringLiteral("0")}, 1, 3, 0, 1, "answered HTTP 503", ""},
        FailureCase{"SlowStoreTimesOut", QString(), StoreDelay(2500), false,
                    {QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--retries"), QStringLiteral("0")},
                    1, 0, 0, 1, "timed out after 1 s", "f2.kdc: store service timed out after 1 s"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// A wrong token is found out before a large first file is read or sent: no
// store lookup, no storage request.
TEST(TokenCheck, RejectedTokenSendsNothingOfALargeFile)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    QFile large(files.Path(QStringLiteral("large.kdc")));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    ASSERT_TRUE(large.resize(qint64(2) << 30));  // sparse: costs no disk
    large.close();

    const ProcessResult run = RunUpload(QStringList(platform.Arguments(QStringLiteral("wrong-token-31")))
                                        << QStringLiteral("--json") << large.fileName());

    EXPECT_EQ(run.exitCode, 3) << run.All().toStdString();
    EXPECT_TRUE(run.Err().contains(QStringLiteral("rejected the token; the batch was stopped"))) << run.Err().toStdString();
    EXPECT_EQ(platform.StoragePosts(), 0);
    for (const auto& request : platform.Server().Requests())
        EXPECT_EQ(request.target.rfind("/store/", 0), std::string::npos) << request.target;
    EXPECT_EQ(run.Json().value(QStringLiteral("summary")).toObject().value(QStringLiteral("notStarted")).toInt(), 1);
}

// A retry is announced on the file's own line, without --verbose: when, which
// attempt, and why.
TEST(RetryLine, SaysWhenWhichAttemptAndWhy)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    platform.Server().SetFaults(StorageStatus(503));
    UploadProcess run(QStringList(platform.Arguments())
                      << QStringLiteral("--retries") << QStringLiteral("6")
                      << QString::fromStdWString(files.Write(QStringLiteral("retried.kdc"), "bytes")));
    ASSERT_TRUE(run.Started());
    // The storage's own reason may follow the status.
    const QRegularExpression line(QStringLiteral("retried\\.kdc \\(.*\\): retrying in \\d+\\.\\d s \\(attempt 2 of 7\\): "
                                                 "storage host 127\\.0\\.0\\.1:%1 answered HTTP 503( .*)?$")
                                      .arg(platform.Server().Port()));
    const bool announced = run.WaitForLine(line);
    platform.Server().SetFaults(Faults());
    const ProcessResult result = run.Finish();

    EXPECT_TRUE(announced) << result.Out().toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.All().toStdString();
    // Once the file moves on, its line says so.
    EXPECT_TRUE(result.Out().contains(QRegularExpression(QStringLiteral("retried\\.kdc .*: registered as component"))))
        << result.Out().toStdString();
}

// The store looks the file up (not held), then answers its policy request
// with no usable policy: the file failed its upload, and nothing says it was
// stored or registers it.
struct PolicyRefusalCase
{
    const char* label;
    QByteArray policyAnswer;  // empty: 404
};

void PrintTo(const PolicyRefusalCase& value, std::ostream* out)
{
    *out << value.label;
}

class PolicyRefusalTest : public ::testing::TestWithParam<PolicyRefusalCase>
{
protected:
    LoopbackPlatform m_platform;  // the platform; the stand-in is the store
    StoreStandIn m_store;
    TempFiles m_files;
};

TEST_P(PolicyRefusalTest, TheFileFailsAndIsNotTakenForStored)
{
    ASSERT_TRUE(m_platform.Started());
    m_store.SetPolicyAnswer(GetParam().policyAnswer);
    const QStringList arguments = {QStringLiteral("--platform"), m_platform.Server().PlatformUrl(),
                                   QStringLiteral("--store"), m_store.Url(), QStringLiteral("--token"),
                                   LoopbackPlatform::kToken, QStringLiteral("--retries"), QStringLiteral("1"),
                                   QString::fromStdWString(m_files.Write(QStringLiteral("refused.kdc"), "no policy"))};

    const ProcessResult json = RunUpload(QStringList(arguments) << QStringLiteral("--json"));
    const ProcessResult human = RunUpload(arguments);

    bool askedForPolicy = false;
    for (const std::string& target : m_store.Targets())
        askedForPolicy |= target.rfind("/store/policy", 0) == 0;
    EXPECT_TRUE(askedForPolicy);
    EXPECT_EQ(json.exitCode, 1) << json.All().toStdString();
    const QJsonObject task = json.Json().value(QStringLiteral("tasks")).toArray().at(0).toObject();
    EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("failed")) << json.Out().toStdString();
    EXPECT_EQ(task.value(QStringLiteral("upload")).toString(), QStringLiteral("failed"));
    EXPECT_FALSE(task.value(QStringLiteral("alreadyStored")).toBool());
    EXPECT_EQ(json.Json().value(QStringLiteral("summary")).toObject().value(QStringLiteral("alreadyStored")).toInt(), 0);
    EXPECT_EQ(human.exitCode, 1);
    EXPECT_FALSE(human.All().contains(QStringLiteral("already stored"))) << human.All().toStdString();
    EXPECT_EQ(m_platform.Components(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PolicyRefusalTest,
    ::testing::Values(PolicyRefusalCase{"NotFound", QByteArray()},
                      PolicyRefusalCase{"NotJson", QByteArray("no policy here")},
                      PolicyRefusalCase{"EnvelopeWithoutPolicy", QByteArray(R"({"code":"error","message":"no"})")},
                      PolicyRefusalCase{"PolicyWithoutHost", QByteArray(R"({"objectKey":"k","formParameters":{}})")}),
    [](const ::testing::TestParamInfo<PolicyRefusalCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
