// The callback is tried again only where the platform cannot have registered
// the file: a refused connection, 429 and 503. After another 5xx or a time-out
// the component may exist already, and a second callback would make a copy.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "UploadProcess.h"

#include <support/ClosedLoopbackPort.h>
#include <support/ScriptedHttpServer.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

// What the platform does with one callback.
enum class Answer { Register, Status500, Status503, Silence, NotFound, SlowRegister };

struct CallbackCase
{
    const char* label;
    bool refusedFirst;            // nothing listens until the first retry is announced
    std::vector<Answer> answers;  // one per callback the platform receives
    int exitCode;
    int callbacks;                // that reached the platform
    const char* retryReason;      // part of the retry line; "" for no retry
};

void PrintTo(const CallbackCase& value, std::ostream* out)
{
    *out << value.label;
}

// A platform that answers the token check and each callback as the case says.
class ScriptedPlatform
{
public:
    explicit ScriptedPlatform(std::vector<Answer> answers)
        : m_answers(std::move(answers)), m_server([this](ScriptedHttpServer::Exchange& exchange) { Serve(exchange); })
    {
    }
    // Opens the port held closed until now.
    ScriptedPlatform(std::vector<Answer> answers, ClosedLoopbackPort& closed)
        : m_answers(std::move(answers)),
          m_server([this](ScriptedHttpServer::Exchange& exchange) { Serve(exchange); }, closed)
    {
    }
    ~ScriptedPlatform() { m_released = true; }

    int Callbacks() const { return m_callbacks.load(); }
    int OtherRequests() const { return m_others.load(); }  // the token check and any probe
    std::string Url() const { return m_server.Url(); }

private:
    void Serve(ScriptedHttpServer::Exchange& exchange)
    {
        if (exchange.request().method != "POST") {
            m_others.fetch_add(1);
            exchange.Reply(200, R"({"code":"success","message":"","data":{}})");
            return;
        }
        const size_t index = static_cast<size_t>(m_callbacks.fetch_add(1));
        const Answer answer = index < m_answers.size() ? m_answers[index] : Answer::Register;
        if (answer == Answer::SlowRegister) {
            // Longer than a worker told to stop is given outside a callback.
            for (int i = 0; i < 300 && !m_released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        switch (answer) {
        case Answer::SlowRegister:
        case Answer::Register:
            exchange.Reply(200, R"({"code":"success","message":"","data":{"componentId":7,"id":7,)"
                                R"("exists":false,"name":"wall.kdc"}})");
            break;
        case Answer::Status500:
            exchange.Reply(500, R"({"code":"internal_error","message":"boom","data":null})");
            break;
        case Answer::Status503:
            exchange.Reply(503, R"({"code":"unavailable","message":"busy","data":null})");
            break;
        case Answer::NotFound:
            exchange.Reply(200, R"({"code":"object_not_found","message":"no such object","data":null})");
            break;
        case Answer::Silence:
            // Past the command's time-out, then the connection goes.
            for (int i = 0; i < 300 && !m_released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            exchange.Close();
            break;
        }
    }

    std::vector<Answer> m_answers;
    std::atomic<int> m_callbacks{0};
    std::atomic<int> m_others{0};
    std::atomic<bool> m_released{false};
    ScriptedHttpServer m_server;  // last: its threads stop before the members above go
};

class CallbackRetryTest : public ::testing::TestWithParam<std::tuple<CallbackCase, bool>>
{
protected:
    LoopbackPlatform m_store;  // the store and the storage
    TempFiles m_files;
};

TEST_P(CallbackRetryTest, RetriesOnlyWhatCannotHaveRegistered)
{
    const CallbackCase& c = std::get<0>(GetParam());
    const bool blocking = std::get<1>(GetParam());
    ASSERT_TRUE(m_store.Started());
    ClosedLoopbackPort closed;
    std::unique_ptr<ScriptedPlatform> platform;
    if (!c.refusedFirst)
        platform = std::make_unique<ScriptedPlatform>(c.answers);
    const QString address = platform ? QString::fromStdString(platform->Url()) : closed.Url();
    QStringList arguments = {QStringLiteral("--platform"), address, QStringLiteral("--store"),
                             m_store.Server().StoreUrl(), QStringLiteral("--token"), LoopbackPlatform::kToken,
                             QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--retries"),
                             QStringLiteral("6"),
                             QString::fromStdWString(m_files.Write(QStringLiteral("wall.kdc"), "wall bytes"))};
    if (blocking)
        arguments << QStringLiteral("--blocking");

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    const QRegularExpression retryLine(QStringLiteral("wall\\.kdc .*: retrying in \\d+\\.\\d s \\(attempt 2 of 7\\): "));
    if (c.refusedFirst) {
        // Opened only once the command has met the closed port and waits.
        ASSERT_TRUE(run.WaitForLine(retryLine)) << run.OutSoFar().toStdString();
        platform = std::make_unique<ScriptedPlatform>(c.answers, closed);
    }
    const ProcessResult result = run.Finish();

    EXPECT_EQ(result.exitCode, c.exitCode) << result.All().toStdString();
    EXPECT_EQ(platform->Callbacks(), c.callbacks);
    EXPECT_EQ(m_store.StoragePosts(), 1);
    if (*c.retryReason == '\0') {
        EXPECT_FALSE(result.Out().contains(QStringLiteral("retrying"))) << result.Out().toStdString();
    } else {
        const QRegularExpressionMatch match = retryLine.match(result.Out());
        ASSERT_TRUE(match.hasMatch()) << result.Out().toStdString();
        EXPECT_TRUE(result.Out().mid(match.capturedEnd()).startsWith(QLatin1String(c.retryReason)))
            << result.Out().toStdString();
    }
    EXPECT_EQ(result.Out().contains(QStringLiteral("registered as component 7")), c.exitCode == 0)
        << result.Out().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CallbackRetryTest,
    ::testing::Combine(
        ::testing::Values(
            CallbackCase{"RefusedThenRegistered", true, {Answer::Register}, 0, 1, "cannot reach the platform at"},
            CallbackCase{"Busy503ThenRegistered", false, {Answer::Status503, Answer::Register}, 0, 2,
                         "the platform at"},
            CallbackCase{"Failed500IsNotRetried", false, {Answer::Status500, Answer::Register}, 1, 1, ""},
            // No answer in time fails the file; it is no proof that the platform is gone.
            CallbackCase{"TimeOutIsNotRetried", false, {Answer::Silence, Answer::Register}, 1, 1, ""}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CallbackCase, bool>>& info) {
        return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "Blocking" : "Async");
    });

// A platform that takes the connection and never answers the callback is
// not a platform gone: every file is tried, none asks the platform first, and
// the exit status is that of files failed, not of a service unreachable.
class CallbackTimeOutTest : public ::testing::TestWithParam<bool>
{
protected:
    LoopbackPlatform m_store;
    TempFiles m_files;
};

TEST_P(CallbackTimeOutTest, EveryFileIsTriedAndNoneCountsThePlatformGone)
{
    constexpr int kFiles = 3;
    ASSERT_TRUE(m_store.Started());
    ScriptedPlatform platform(std::vector<Answer>(kFiles, Answer::Silence));
    QStringList arguments = {QStringLiteral("--platform"), QString::fromStdString(platform.Url()),
                             QStringLiteral("--store"), m_store.Server().StoreUrl(), QStringLiteral("--token"),
                             LoopbackPlatform::kToken, QStringLiteral("--timeout"), QStringLiteral("1"),
                             QStringLiteral("--retries"), QStringLiteral("2"), QStringLiteral("--jobs"),
                             QStringLiteral("1"), QStringLiteral("--json")};
    if (GetParam())
        arguments << QStringLiteral("--blocking");
    for (int i = 0; i < kFiles; ++i)
        arguments << QString::fromStdWString(m_files.Write(QStringLiteral("t%1.kdc").arg(i), QByteArray(10 + i, 't')));

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, 1) << run.All().toStdString();
    EXPECT_EQ(platform.Callbacks(), kFiles);
    EXPECT_EQ(platform.OtherRequests(), 1) << "the token check alone; no file asked the platform first";
    EXPECT_FALSE(run.Err().contains(QStringLiteral("cannot be reached"))) << run.Err().toStdString();
    const QJsonArray tasks = run.Json().value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), kFiles) << run.Out().toStdString();
    for (const QJsonValue& task : tasks)
        EXPECT_EQ(task.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(m_store.StoragePosts(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(Callback, CallbackTimeOutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Blocking" : "Async");
                         });

// Nothing shown as the run goes (--json, or a line per file to a pipe): the
// worker's steps may travel together, but the callback's start reaches the
// command before the callback does, so that a stop waits for it rather than
// kill the worker within the grace of an upload.
class SlowCallbackStopTest : public ::testing::TestWithParam<bool>
{
protected:
    LoopbackPlatform m_store;
    TempFiles m_files;
};

TEST_P(SlowCallbackStopTest, StopWaitsForTheCallbackAndTheFileIsRegistered)
{
    const bool json = GetParam();
    ASSERT_TRUE(m_store.Started());
    ScriptedPlatform platform({Answer::SlowRegister});
    QStringList arguments = {QStringLiteral("--platform"), QString::fromStdString(platform.Url()),
                             QStringLiteral("--store"), m_store.Server().StoreUrl(), QStringLiteral("--token"),
                             LoopbackPlatform::kToken, QStringLiteral("--jobs"), QStringLiteral("1")};
    if (json)
        arguments << QStringLiteral("--json");
    arguments << QString::fromStdWString(m_files.Write(QStringLiteral("wall.kdc"), "wall bytes"));

    UploadProcess run(arguments);
    ASSERT_TRUE(run.Started());
    for (int i = 0; i < 2000 && platform.Callbacks() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(platform.Callbacks(), 1) << run.ErrSoFar().toStdString();
    run.Signal(SIGTERM);
    const ProcessResult result = run.Finish();

    EXPECT_EQ(result.exitCode, 143) << result.All().toStdString();
    EXPECT_FALSE(result.Err().contains(QStringLiteral("it was killed"))) << result.Err().toStdString();
    if (json) {
        const QJsonObject task = result.Json().value(QStringLiteral("tasks")).toArray().at(0).toObject();
        EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("registered")) << result.Out().toStdString();
        EXPECT_EQ(task.value(QStringLiteral("componentId")).toString(), QStringLiteral("7"));
    } else {
        EXPECT_TRUE(result.Out().contains(QRegularExpression(QStringLiteral("wall\\.kdc +.* registered "))))
            << result.Out().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Quiet, SlowCallbackStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Json" : "LinePerFile");
                         });

// The store holds the bytes, and the platform says it has no such object (an
// index gone stale): the file is posted once more, without the lookup, and
// registered; a second "not found" fails it naming both answers.
struct StaleStoreCase
{
    const char* label;
    std::vector<Answer> answers;
    int exitCode;
    int callbacks;
};

void PrintTo(const StaleStoreCase& value, std::ostream* out)
{
    *out << value.label;
}

class StaleStoreTest : public ::testing::TestWithParam<StaleStoreCase>
{
protected:
    LoopbackPlatform m_store;
    TempFiles m_files;
};

TEST_P(StaleStoreTest, PostsOnceMoreThenRegistersOrNamesBothAnswers)
{
    const StaleStoreCase& c = GetParam();
    ASSERT_TRUE(m_store.Started());
    const QString path = QString::fromStdWString(m_files.Write(QStringLiteral("wall.kdc"), "stale bytes"));
    // Stored and registered through the emulator's own platform first.
    const ProcessResult first = RunUpload(QStringList(m_store.Arguments()) << path);
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    ASSERT_EQ(m_store.StoragePosts(), 1);

    ScriptedPlatform platform(c.answers);
    // Not with --blocking: the library's blocking callback does not say why
    // the platform refused.
    const ProcessResult run = RunUpload({QStringLiteral("--platform"), QString::fromStdString(platform.Url()),
                                         QStringLiteral("--store"), m_store.Server().StoreUrl(), QStringLiteral("--token"),
                                         LoopbackPlatform::kToken, QStringLiteral("--json"), path});

    EXPECT_EQ(run.exitCode, c.exitCode) << run.All().toStdString();
    EXPECT_EQ(platform.Callbacks(), c.callbacks);
    // Posted once more, whatever the second answer.
    EXPECT_EQ(m_store.StoragePosts(), 2);
    const QJsonObject task = run.Json().value(QStringLiteral("tasks")).toArray().at(0).toObject();
    if (c.exitCode == 0) {
        EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("registered")) << run.Out().toStdString();
        EXPECT_EQ(task.value(QStringLiteral("componentId")).toString(), QStringLiteral("7"));
    } else {
        const QString error = task.value(QStringLiteral("error")).toString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("the store said it holds the file as "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("; posted again, "))) << error.toStdString();
        EXPECT_EQ(error.count(QStringLiteral("no such object")), 2) << error.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StaleStoreTest,
    ::testing::Values(StaleStoreCase{"NotFoundThenRegistered", {Answer::NotFound, Answer::Register}, 0, 2},
                      StaleStoreCase{"NotFoundTwice", {Answer::NotFound, Answer::NotFound}, 1, 2}),
    [](const ::testing::TestParamInfo<StaleStoreCase>& info) { return info.param.label; });

#endif

} // namespace
} // namespace kaduhoz::test
