// The blocking legs (the store lookup, the policy request, the blocking
// sender and the storage POST) and the Qt leg's two requests (the platform's
// policy and the callback) against peers whose answer never ends where it should: an endless
// status line, header line, header block or chunk line, a 2 GB chunked body,
// a declared length past the limit. Each leg gives up at the bound with words
// that say which, closes the connection, and the process's peak memory stays
// within 64 MiB of where it started. And a connection cut after the request
// is a failure: the request reaches the server once.

// Before cpprest, whose U() macro clashes with gtest's template parameters.
#include <gtest/gtest.h>

#include <HostServices/ComponentCommonUtils.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/UserService.h>
#include <UploadClient/UploadClient.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>
#include <support/LogCapture.h>
#include <support/ScriptedHttpServer.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

using namespace kaduhoz;
using test::ScriptedHttpServer;

namespace {

constexpr std::int64_t kMiB = std::int64_t(1) << 20;
constexpr std::int64_t kGiB = std::int64_t(1) << 30;
constexpr std::int64_t kGrowthLimit = 64 * kMiB;
const std::wstring kMd5 = L"0123456789abcdef0123456789abcdef";
// Good for both store requests and for the sender, which takes any body.
const std::string kAnswer = R"({"md5": "", "objectKey": "k/1", "host": "http://127.0.0.1:1/b", "formParameters": []})";

// A field of /proc/self/status in bytes ("VmHWM:", "VmRSS:"); -1 when absent.
std::int64_t StatusBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream value(line.substr(field.size()));
            std::int64_t kib = -1;
            value >> kib;
            return kib * 1024;
        }
    }
    return -1;
}

// The peak resident memory from here on, above what the process held here.
class PeakGrowth
{
public:
    PeakGrowth()
    {
        // Resets the peak to the current size (Linux 4.0 on); where that is
        // refused, the peak so far is the base.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t resident = StatusBytes("VmRSS:");
        const std::int64_t peak = StatusBytes("VmHWM:");
        m_base = peak > resident + 4 * kMiB ? peak : resident;
    }
    std::int64_t Bytes() const { return StatusBytes("VmHWM:") - m_base; }

private:
    std::int64_t m_base = 0;
};

// What one call of a leg came to.
struct Outcome
{
    bool ok = false;
    bool transient = false;  // the store legs' failure kind
    QString said;            // the failure's reason and every error entry
};

// A peer that sends `head`, then `piece` over and over, until the client
// goes or `cap` bytes went.
struct Hostile
{
    const char* name;
    std::string head;
    std::string piece;
    std::int64_t cap;
    const char* storeWords;     // in the store's reason
    const char* blockingWords;  // in the sender's log entry
    const char* asyncWords;     // in the Qt leg's error text
    const char* storageWords;   // in the upload's reason
};

struct Leg
{
    const char* name;
    const char* Hostile::*words;  // the row's words this leg says
    std::function<Outcome(QivStoreClient& store, const std::string& base)> run;
};

void PrintTo(const Leg& leg, std::ostream* out) { *out << leg.name; }

Outcome StoreOutcome(const QivStoreClient& store, bool answered, const test::LogCapture& log)
{
    Outcome outcome;
    outcome.ok = answered && store.LastFailureKind() == QivStoreClient::FailureKind::None;
    outcome.transient = store.LastFailureKind() == QivStoreClient::FailureKind::Transient;
    outcome.said = QString::fromStdWString(store.LastFailureReason()) + '\n' + log.All();
    return outcome;
}

const Leg kLegs[] = {
    {"Lookup", &Hostile::storeWords,
     [](QivStoreClient& store, const std::string& base) {
         EnvService::SetStoreServiceEndPoint(QString::fromStdString(base + "/store").toStdWString());
         test::LogCapture log;
         const bool answered = !store.GetObjectKeyByHttp(kMd5).empty();
         return StoreOutcome(store, answered, log);
     }},
    {"Policy", &Hostile::storeWords,
     [](QivStoreClient& store, const std::string& base) {
         EnvService::SetStoreServiceEndPoint(QString::fromStdString(base + "/store").toStdWString());
         test::LogCapture log;
         const bool answered = store.GetUploadPolicyByHttp(kMd5, L"a.kdz") != nullptr;
         return StoreOutcome(store, answered, log);
     }},
    {"BlockingSender", &Hostile::blockingWords,
     [](QivStoreClient&, const std::string& base) {
         test::LogCapture log;
         std::string response;
         Outcome outcome;
         outcome.ok = ComponentCommonUtils::GetComponentDetailFromHttp(
             web::http::client::http_client(web::uri(utility::conversions::to_string_t(base))), L"/a", L"", L"u",
             L"t", response, L"POST", "{}");
         outcome.ok = outcome.ok && response == kAnswer;
         outcome.said = log.All();
         return outcome;
     }},
};

// The storage POST of one small file, the store's answers from a stand-in
// and the storage at `base`. Every attempt the worker would make is allowed:
// a bound that is passed must not be tried again.
const Leg kStorageLeg{"Storage", &Hostile::storageWords, [](QivStoreClient&, const std::string& base) {
                          test::StoreStandIn store;
                          store.SetPolicy(QString::fromStdString(base + "/bucket"), QStringLiteral("k/1.kdz"),
                                          {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
                          EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
                          UploadSettings::SetRetryCount(3);
                          UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));
                          test::TempFiles files;
                          auto task = std::make_shared<UploadTask>(L"proj-1", L"beam",
                                                                   files.Write("a.kdz", QByteArray(4096, 'k')));
                          test::LogCapture log;
                          UploadWorker().DoWork(task);
                          Outcome outcome;
                          outcome.ok = task->State() == UploadTask::Uploading;
                          outcome.transient = task->Attempts() > 1;
                          outcome.said = QString::fromStdWString(task->FailureReason()) + '\n' + log.All();
                          UploadSettings::Reset();
                          return outcome;
                      }};

void PrintTo(const Hostile& row, std::ostream* out) { *out << row.name; }

const char* const kHeaderWords = "the answer's header is larger than 64 KiB";
const char* const kAsyncTooLarge = "the answer is larger than 16 MiB";
const char* const kChunkWords = "a chunk line of the answer is longer than 64 KiB";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

const Hostile kHostile[] = {
    {"EndlessStatusLine", "HTTP/1.1 200 ", std::string(64 << 10, 'O'), kGiB, kHeaderWords, kHeaderWords, kHeaderWords,
     kHeaderWords},
    {"EndlessHeaderLine", "HTTP/1.1 200 OK\r\nX-Flood: ", std::string(64 << 10, 'a'), kGiB, kHeaderWords, kHeaderWords,
     kHeaderWords, kHeaderWords},
    {"EndlessHeaderBlock", "HTTP/1.1 200 OK\r\n",
     [] {
         std::string lines;
         for (int i = 0; i < 8192; ++i)
             lines += "X-A: b\r\n";
         return lines;
     }(),
     kGiB, kHeaderWords, kHeaderWords, kHeaderWords, kHeaderWords},
    {"EndlessChunkLine", kChunkedHead + "1;x=", std::string(64 << 10, 'y'), kGiB, kChunkWords, kChunkWords, kChunkWords,
     kChunkWords},
    {"TwoGigabytesChunked", kChunkedHead, "100000\r\n" + std::string(1 << 20, 'x') + "\r\n", 2 * kGiB,
     "the store service answer is too large", "the answer is larger than 16777216 bytes", kAsyncTooLarge, kAsyncTooLarge},
    {"DeclaredOverTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", std::string(1 << 20, 'x'),
     2 * kGiB, "the store service answer is too large", "the answer is larger than 16777216 bytes", kAsyncTooLarge,
     kAsyncTooLarge},
};

// The Qt leg: one UploadClient's request, its reply run to the end on this
// thread's event loop.
const std::string kPlatformAnswer =
    R"({"code": "success", "message": "", "data": {"componentId": 7, "name": "n", "host": "http://127.0.0.1:1/b"}})";

template <typename Reply>
Outcome AsyncOutcome(Reply* raw, const test::LogCapture& log)
{
    const std::unique_ptr<Reply> reply(raw);
    Outcome outcome;
    if (!reply) {
        outcome.said = QStringLiteral("no reply");
        return outcome;
    }
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    while (!reply->IsFinished() && waited.elapsed() < 120000)
        loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    outcome.ok = reply->IsFinished() && reply->Result() != nullptr;
    outcome.said = QString::fromStdWString(reply->ErrorText()) + '\n' + log.All();
    return outcome;
}

void UsePlatform(const std::string& base)
{
    EnvService::SetRybStructureEndPoint(QString::fromStdString(base).toStdWString());
    UserService::Get()->SetToken(L"t");
    UserService::Get()->SetUserId(L"u");
}

CallbackComponentUploadEntiy Entity()
{
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"p";
    entity.name = L"a.kdz";
    entity.md5 = kMd5;
    entity.objectKey = L"k/1";
    return entity;
}

const Leg kQtLegs[] = {
    {"QtPolicy", &Hostile::asyncWords,
     [](QivStoreClient&, const std::string& base) {
         UsePlatform(base);
         test::LogCapture log;
         const UploadClient client;
         return AsyncOutcome(client.GetComponentUploadPolicy(L"p", L"a.kdz", kMd5, L"md"), log);
     }},
    {"QtCallback", &Hostile::asyncWords,
     [](QivStoreClient&, const std::string& base) {
         UsePlatform(base);
         test::LogCapture log;
         const UploadClient client;
         return AsyncOutcome(client.CallBackComponentUpload(Entity()), log);
     }},
};

class HostileAnswerTest : public ::testing::TestWithParam<std::tuple<Hostile, Leg>>
{
protected:
    void SetUp() override
    {
        QivStoreClient::SetTimeout(std::chrono::seconds(20));
        QivStoreClient::SetDeadline(std::chrono::seconds(60));
    }
};

TEST_P(HostileAnswerTest, GivesUpAtTheBoundWithItsWordsAndLittleMemory)
{
    const Hostile& row = std::get<0>(GetParam());
    const Leg& leg = std::get<1>(GetParam());
    std::atomic<bool> clientWent{false};
    std::atomic<bool> ended{false};
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
        std::string body;
        exchange.ReadBody(body);
        bool open = exchange.Send(row.head);
        for (std::int64_t sent = 0; open && sent < row.cap; sent += static_cast<std::int64_t>(row.piece.size()))
            open = exchange.Send(row.piece);
        clientWent = !open;
        exchange.Close();
        ended = true;
    });
    QivStoreClient store;

    const PeakGrowth growth;
    const Outcome outcome = leg.run(store, server.Url());

    EXPECT_FALSE(outcome.ok);
    const bool isStore = leg.words == &Hostile::storeWords;
    const bool isStorage = leg.words == &Hostile::storageWords;
    const char* words = row.*leg.words;
    EXPECT_TRUE(outcome.said.contains(QLatin1String(words))) << "expected \"" << words << "\" in:\n"
                                                             << outcome.said.toStdString();
    if (isStore || isStorage) {
        EXPECT_FALSE(outcome.transient) << "a bound passed is passed again";
    }
    EXPECT_LT(growth.Bytes(), kGrowthLimit) << "peak memory grew by " << growth.Bytes() / kMiB << " MiB";
    // The client closed the connection long before the flood was over.
    for (int i = 0; i < 500 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load()) << "the client still holds the connection";
    EXPECT_TRUE(clientWent.load());
    EXPECT_EQ(server.Requests().size(), 1u);
}

std::string FloodName(const ::testing::TestParamInfo<std::tuple<Hostile, Leg>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Floods, HostileAnswerTest, ::testing::Combine(::testing::ValuesIn(kHostile), ::testing::ValuesIn(kLegs)),
                         FloodName);
INSTANTIATE_TEST_SUITE_P(QtFloods, HostileAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kHostile), ::testing::ValuesIn(kQtLegs)), FloodName);
// The storage leg retries on its own rules and re-sends once on a kept
// connection that broke, so it is in the flood table alone.
INSTANTIATE_TEST_SUITE_P(StorageFloods, HostileAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kHostile), ::testing::Values(kStorageLeg)), FloodName);

class LegTest : public ::testing::TestWithParam<Leg>
{
};

// The platform or the store takes the second request and the connection is
// cut before its answer: on a kept connection for the store, on a fresh one
// for the sender. The call fails, and the request reached the server once:
// the client never sends it again by itself.
TEST_P(LegTest, ACutAfterTheRequestFailsAndTheRequestArrivedOnce)
{
    const Leg& leg = GetParam();
    ScriptedHttpServer server([](ScriptedHttpServer::Exchange& exchange) {
        if (exchange.request().index == 0) {
            exchange.Reply(200, kAnswer, {{"Content-Type", "application/json"}});
            return;
        }
        std::string body;
        exchange.ReadBody(body);
        exchange.Close();
    });
    QivStoreClient store;

    const Outcome first = leg.run(store, server.Url());
    ASSERT_TRUE(first.ok) << first.said.toStdString();
    const Outcome second = leg.run(store, server.Url());

    EXPECT_FALSE(second.ok);
    EXPECT_EQ(server.Requests().size(), 2u);
    if (std::string(leg.name) != "BlockingSender") {
        // Both on the connection kept from the first; a transient failure
        // for the caller's own retry rules.
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_TRUE(second.transient);
        EXPECT_TRUE(second.said.contains(QLatin1String("the request was not sent again"))) << second.said.toStdString();
    } else {
        EXPECT_TRUE(second.said.contains(QLatin1String("blocking request to /a failed"))) << second.said.toStdString();
    }
}

// Answers framed each way HTTP/1.1 allows still arrive whole.
TEST_P(LegTest, AnswersOfEveryFramingArrive)
{
    const Leg& leg = GetParam();
    struct Framing
    {
        const char* name;
        std::string answer;
    };
    std::string chunked = kChunkedHead;
    for (std::size_t at = 0; at < kAnswer.size(); at += 7) {
        const std::string piece = kAnswer.substr(at, 7);
        std::ostringstream size;
        size << std::hex << piece.size();
        chunked += size.str() + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const Framing framings[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer},
        {"chunked", chunked},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kAnswer},
        {"after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer.size()) + "\r\n\r\n"
             + kAnswer},
    };
    for (const Framing& framing : framings) {
        SCOPED_TRACE(framing.name);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
            std::string body;
            exchange.ReadBody(body);
            exchange.Send(framing.answer);
            exchange.Close();
        });
        QivStoreClient store;
        const Outcome outcome = leg.run(store, server.Url());
        EXPECT_TRUE(outcome.ok) << outcome.said.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Legs, LegTest, ::testing::ValuesIn(kLegs),
                         [](const ::testing::TestParamInfo<Leg>& info) { return std::string(info.param.name); });

} // namespace
