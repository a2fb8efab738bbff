// What the platform requests refuse or give up on, against a scripted
// loopback server that records every byte it receives: header values with
// control characters, peers that never answer or trickle, answers too large.

// Before cpprest, whose U() macro clashes with gtest's template parameters.
#include <gtest/gtest.h>

#include "EventLoopWait.h"
#include "ScriptedServer.h"

#include <HostServices/AnswerLimit.h>
#include <HostServices/ComponentCommonUtils.h>
#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/UploadClient.h>

#include <support/LogCapture.h>

#include <QNetworkReply>
#include <QNetworkRequest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using namespace kaduhoz;
using test::ScriptedServer;
using Level = IHozLogger::Level;
using namespace std::chrono_literals;

namespace {

const std::string kAccepted = R"({"code": "success", "message": "", "data": {"id": 7, "componentId": 7, "name": "n"}})";

// Long enough for the loopback, short enough that a hang is reported rather than waited out.
constexpr int kReplyLimitMs = 10000;

class PlatformLimits : public ::testing::Test
{
protected:
    void TearDown() override { UploadSettings::Reset(); }

    // Points the host at `server`, signed in as `token` / `userId`.
    static void UseServer(const ScriptedServer& server, const std::wstring& token = L"clean-token",
                          const std::wstring& userId = L"user-1")
    {
        EnvService::SetRybStructureEndPoint(QString::fromStdString(server.Url()).toStdWString());
        UserService::Get()->SetToken(token);
        UserService::Get()->SetUserId(userId);
    }

    static CallbackComponentUploadEntiy Entity()
    {
        CallbackComponentUploadEntiy entity;
        entity.projectId = L"proj";
        entity.categoryCode = L"door";
        entity.name = L"Door.kdc";
        entity.md5 = L"0123456789abcdef0123456789abcdef";
        entity.objectKey = L"objects/door";
        return entity;
    }

    static web::http::client::http_client ClientFor(const ScriptedServer& server)
    {
        return web::http::client::http_client(web::uri(utility::conversions::to_string_t(server.Url())));
    }
};

// The two asynchronous requests, so every case runs against both.
enum class Async { Policy, Callback };

// The client's network manager must outlive the reply.
std::unique_ptr<CustomReplyBase> Send(const UploadClient& client, Async which)
{
    if (which == Async::Policy)
        return std::unique_ptr<CustomReplyBase>(client.GetComponentUploadPolicy(L"proj", L"Door.kdc", L"abc", L"md"));
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj";
    return std::unique_ptr<CustomReplyBase>(client.CallBackComponentUpload(entity));
}

bool HasResult(Async which, CustomReplyBase* reply)
{
    if (which == Async::Policy)
        return static_cast<CustomReply<std::shared_ptr<UploadPolicy>>*>(reply)->Result() != nullptr;
    return static_cast<CustomReply<std::shared_ptr<ComponentUploadResult>>*>(reply)->Result() != nullptr;
}

struct BadValue
{
    const char* name;
    std::wstring value;
};

void PrintTo(const BadValue& row, std::ostream* out) { *out << row.name; }

const BadValue kBadValues[] = {
    {"CrLfInjectsAHeader", L"tok\r\nX-Injected: yes"},
    {"BareLf", L"tok\nX-Injected: yes"},
    {"BareCr", L"tok\rX-Injected: yes"},
    {"Nul", std::wstring(L"tok\0tail", 8)},
    {"Tab", L"tok\ttail"},
    {"Escape", L"tok\x1b[2Jtail"},
    {"Delete", L"tok\x7ftail"},
};

class MalformedHeaders : public PlatformLimits, public ::testing::WithParamInterface<BadValue>
{
protected:
    // Proves the server is reachable, so that "nothing arrived" means refused.
    static void ExpectCleanRequestArrives(ScriptedServer& server)
    {
        UserService::Get()->SetToken(L"clean-token");
        UserService::Get()->SetUserId(L"user-1");
        const UploadClient client;
        const std::unique_ptr<CustomReplyBase> reply = Send(client, Async::Callback);
        ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs));
        EXPECT_NE(server.Received().find("Authorization: clean-token\r\n"), std::string::npos) << server.Received();
    }
};

} // namespace

TEST_P(MalformedHeaders, AsynchronousRequestsWithSuchATokenSendNothing)
{
    ScriptedServer server(ScriptedServer::Answer(ScriptedServer::HttpAnswer(200, kAccepted)));
    ASSERT_TRUE(server.Start());
    UseServer(server, GetParam().value);
    const QString value = QString::fromStdWString(GetParam().value);
    const UploadClient client;

    for (const Async which : {Async::Policy, Async::Callback}) {
        test::LogCapture log;
        const std::unique_ptr<CustomReplyBase> reply = Send(client, which);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs));

        EXPECT_FALSE(HasResult(which, reply.get()));
        const QString error = QString::fromStdWString(reply->ErrorText());
        EXPECT_TRUE(error.contains(QStringLiteral("malformed header \"Authorization\""))) << error.toStdString();
        EXPECT_FALSE(error.contains(value));
        EXPECT_FALSE(log.All().contains(value)) << log.All().toStdString();
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(server.Received(), "");

    ExpectCleanRequestArrives(server);
}

TEST_P(MalformedHeaders, BlockingCallbackWithSuchATokenOrUserIdSendsNothing)
{
    ScriptedServer server(ScriptedServer::Answer(ScriptedServer::HttpAnswer(200, kAccepted)));
    ASSERT_TRUE(server.Start());
    const QString value = QString::fromStdWString(GetParam().value);

    struct Place
    {
        const char* header;
        std::wstring token;
        std::wstring userId;
    };
    for (const Place& place : {Place{"Authorization", GetParam().value, L"user-1"},
                               Place{"X-User-Id", L"clean-token", GetParam().value}}) {
        UseServer(server, place.token, place.userId);
        test::LogCapture log;

        EXPECT_EQ(UploadClient().CallBackComponentUploadByHttp(Entity()), nullptr) << place.header;

        const std::vector<QString> errors = log.Texts(Level::Error);
        ASSERT_EQ(errors.size(), 1u) << log.All().toStdString();
        EXPECT_TRUE(errors[0].contains(QStringLiteral("malformed header \"%1\"").arg(QLatin1String(place.header))))
            << errors[0].toStdString();
        EXPECT_FALSE(log.All().contains(value)) << log.All().toStdString();
    }
    EXPECT_EQ(server.Connections(), 0);

    ExpectCleanRequestArrives(server);
}

INSTANTIATE_TEST_SUITE_P(Values, MalformedHeaders, ::testing::ValuesIn(kBadValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformLimits, AsynchronousRequestsCarryTheTransferTimeOut)
{
    ScriptedServer server(ScriptedServer::Answer(ScriptedServer::HttpAnswer(200, kAccepted)));
    ASSERT_TRUE(server.Start());
    UseServer(server);
    const UploadClient client;

    for (const auto& [setting, expected] : {std::pair<std::chrono::milliseconds, int>{0ms, 60000},
                                            std::pair<std::chrono::milliseconds, int>{1500ms, 1500}}) {
        if (setting.count() > 0)
            UploadSettings::SetPlatformRequestTimeout(setting);
        for (const Async which : {Async::Policy, Async::Callback}) {
            const std::unique_ptr<CustomReplyBase> reply = Send(client, which);
            ASSERT_TRUE(reply && reply->Reply());
            EXPECT_EQ(reply->Reply()->request().transferTimeout(), expected);
            ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs));
            EXPECT_TRUE(HasResult(which, reply.get())) << reply->ErrorText().size();
        }
    }
}

TEST_F(PlatformLimits, AsynchronousRequestToASilentServerTimesOut)
{
    ScriptedServer server(ScriptedServer::Silent());
    ASSERT_TRUE(server.Start());
    UseServer(server);
    UploadSettings::SetPlatformRequestTimeout(300ms);
    const UploadClient client;

    for (const Async which : {Async::Policy, Async::Callback}) {
        const std::unique_ptr<CustomReplyBase> reply = Send(client, which);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs)) << "the reply never finished";
        EXPECT_FALSE(HasResult(which, reply.get()));
        EXPECT_EQ(reply->ErrorText(), L"request timed out: no data for 300 ms");
    }
    EXPECT_EQ(server.Connections(), 2);
}

TEST_F(PlatformLimits, HostAbortIsNoTimeOut)
{
    ScriptedServer server(ScriptedServer::Silent());
    ASSERT_TRUE(server.Start());
    UseServer(server);
    const UploadClient client;

    const std::unique_ptr<CustomReplyBase> reply = Send(client, Async::Callback);
    ASSERT_TRUE(reply && reply->Reply());
    reply->Reply()->abort();
    ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs));
    const QString error = QString::fromStdWString(reply->ErrorText());
    EXPECT_TRUE(error.startsWith(QStringLiteral("request error:"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("timed out")));
}

TEST_F(PlatformLimits, BlockingCallbackGivesUpOnATricklingServerAtItsDeadline)
{
    // A whole, acceptable answer, but one byte every 100 ms: the client's
    // inactivity time-out never fires, and it would take 12 s and more.
    ScriptedServer server(ScriptedServer::Trickle(ScriptedServer::HttpAnswer(200, kAccepted), 100ms));
    ASSERT_TRUE(server.Start());
    UseServer(server);
    UploadSettings::SetBlockingDeadlineFloor(800ms);
    const CallbackComponentUploadEntiy entity = Entity();
    const auto expectedDeadline = UploadSettings::BlockingDeadline(BuildCallbackBody(entity).size());
    test::LogCapture log;

    EXPECT_EQ(UploadClient().CallBackComponentUploadByHttp(entity), nullptr);

    const std::vector<QString> errors = log.Texts(Level::Error);
    ASSERT_EQ(errors.size(), 1u) << log.All().toStdString();
    EXPECT_TRUE(errors[0].contains(
        QStringLiteral("timed out: no whole answer within %1 ms").arg(expectedDeadline.count())))
        << errors[0].toStdString();
    EXPECT_NE(server.Received().find("Authorization:clean-token\r\n"), std::string::npos) << server.Received();
}

namespace {

constexpr size_t kLimit = kAnswerLimitBytes;
constexpr size_t kGibibyte = size_t(1) << 30;
// How far past the limit a peer goes on sending before it waits. A client
// that reads on waits for the rest too, and the connection stays open.
constexpr size_t kPastTheLimit = 16 << 20;

enum class Framing { Declared, Chunked, UntilClose };

struct AnswerSize
{
    const char* name;
    Framing framing;
    size_t declared;   // Content-Length, with Framing::Declared
    size_t bodyBytes;  // the whole answer's body
    bool accepted;
};

void PrintTo(const AnswerSize& row, std::ostream* out) { *out << row.name; }

const AnswerSize kAnswerSizes[] = {
    {"ExactlyTheLimit", Framing::Declared, kLimit, kLimit, true},
    {"ChunkedToTheLimit", Framing::Chunked, 0, kLimit, true},
    {"UntilCloseToTheLimit", Framing::UntilClose, 0, kLimit, true},
    // Refused on the header alone: the peer sends little and waits.
    {"DeclaredOneGibibyte", Framing::Declared, kGibibyte, 1024, false},
    {"DeclaredOneByteOver", Framing::Declared, kLimit + 1, 0, false},
    {"DeclaredOneGibibyteSent", Framing::Declared, kGibibyte, kGibibyte, false},
    // No length to judge by: stopped as the body passes the limit.
    {"ChunkedPastTheLimit", Framing::Chunked, 0, kLimit + 1, false},
    {"ChunkedOneGibibyte", Framing::Chunked, 0, kGibibyte, false},
    {"UntilCloseOneGibibyte", Framing::UntilClose, 0, kGibibyte, false},
};

// Bytes [at, at + count) of a JSON answer of `size` bytes that the platform
// accepts: the envelope at both ends, padding in the message between.
std::string AcceptedAnswerPiece(size_t size, size_t at, size_t count)
{
    static const std::string prefix = R"({"code": "success", "message": ")";
    static const std::string suffix = R"(", "data": {"id": 7, "componentId": 7, "name": "n"}})";
    std::string piece(count, 'x');
    for (size_t offset = at; offset < std::min(at + count, prefix.size()); ++offset)
        piece[offset - at] = prefix[offset];
    const size_t suffixAt = size - suffix.size();
    for (size_t offset = std::max(at, suffixAt); offset < at + count; ++offset)
        piece[offset - at] = suffix[offset - suffixAt];
    return piece;
}

// How one connection's script ended, for the test's thread.
class ScriptEnd
{
public:
    void Report(bool peerClosed)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_peerClosed = peerClosed;
        m_changed.notify_all();
    }
    // False if the script has not ended within the limit (a hang guard).
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(test::kWaitLimitMs), [this] { return m_ended; });
    }
    bool PeerClosed() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_peerClosed;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_peerClosed = false;
};

// Answers the row's body in 1 MiB pieces for as long as the client reads,
// but no more than kPastTheLimit past the limit; a refused answer then waits
// for the client to close the connection.
ScriptedServer::Script AnswerOfSize(const AnswerSize& row, std::shared_ptr<ScriptEnd> end)
{
    return [row, end](ScriptedServer::Connection& connection) {
        const size_t offered = std::min(row.bodyBytes, kLimit + kPastTheLimit);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        if (row.framing == Framing::Declared)
            head += "Content-Length: " + std::to_string(row.declared) + "\r\n";
        else if (row.framing == Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        bool open = connection.Send(head + "\r\n");
        size_t sent = 0;
        while (open && sent < offered) {
            const size_t part = std::min<size_t>(1 << 20, offered - sent);
            std::string bytes = AcceptedAnswerPiece(row.bodyBytes, sent, part);
            if (row.framing == Framing::Chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", part);
                bytes = size + bytes + "\r\n";
            }
            open = connection.Send(bytes);
            if (open)
                sent += part;
        }
        if (open && row.framing == Framing::Chunked && offered == row.bodyBytes)
            open = connection.Send("0\r\n\r\n");
        const bool peerClosed = !open || (!row.accepted && connection.HoldUntilPeerCloses());
        end->Report(peerClosed);
    };
}

class AnswerSizes : public PlatformLimits, public ::testing::WithParamInterface<AnswerSize>
{
protected:
    // After the call has returned: the client gave a refused answer up
    // without waiting for the rest of it, and closed the connection itself.
    static void ExpectStoppedAtTheLimit(ScriptEnd& end)
    {
        ASSERT_TRUE(end.Wait()) << "the client still holds the connection";
        EXPECT_TRUE(end.PeerClosed());
    }
};

} // namespace

TEST_P(AnswerSizes, SenderReadsAnswersUpToTheLimit)
{
    const AnswerSize row = GetParam();
    const auto end = std::make_shared<ScriptEnd>();
    ScriptedServer server(AnswerOfSize(row, end));
    ASSERT_TRUE(server.Start());
    test::LogCapture log;
    std::string response = "stale";

    const bool ok = ComponentCommonUtils::GetComponentDetailFromHttp(ClientFor(server), L"/a", L"", L"u", L"t",
                                                                     response, L"GET", std::string());

    EXPECT_EQ(ok, row.accepted) << log.All().toStdString();
    if (row.accepted) {
        EXPECT_EQ(response.size(), row.bodyBytes);
        EXPECT_TRUE(log.Texts(Level::Error).empty()) << log.All().toStdString();
    } else {
        EXPECT_TRUE(response.empty());
        EXPECT_TRUE(log.All().contains(QStringLiteral("the answer is larger than %1 bytes").arg(kLimit)))
            << log.All().toStdString();
        ExpectStoppedAtTheLimit(*end);
    }
}

TEST_P(AnswerSizes, AsynchronousRepliesStopAtTheLimit)
{
    const AnswerSize row = GetParam();
    for (const Async which : {Async::Policy, Async::Callback}) {
        const auto end = std::make_shared<ScriptEnd>();
        ScriptedServer server(AnswerOfSize(row, end));
        ASSERT_TRUE(server.Start());
        UseServer(server);
        test::LogCapture log;
        const UploadClient client;

        const std::unique_ptr<CustomReplyBase> reply = Send(client, which);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs)) << "the reply never finished";

        // An answer that ends with its connection can meet Qt's view that the
        // connection closed before the answer, under load. Qt would then send
        // the callback again; it must fail instead, naming why, and the
        // platform must see it once.
        if (row.accepted && which == Async::Callback && row.framing == Framing::UntilClose
            && !HasResult(which, reply.get())) {
            EXPECT_EQ(reply->ErrorText(), L"the connection closed before the answer; the request was not sent again");
            EXPECT_EQ(server.Connections(), 1);
            continue;
        }
        EXPECT_EQ(HasResult(which, reply.get()), row.accepted) << log.All().toStdString();
        if (row.accepted) {
            EXPECT_EQ(reply->ErrorText(), L"");
        } else {
            EXPECT_EQ(reply->ErrorText(), L"the answer is larger than 16 MiB");
            const std::vector<QString> errors = log.Texts(Level::Error);
            ASSERT_EQ(errors.size(), 1u) << log.All().toStdString();
            EXPECT_TRUE(errors[0].contains(QStringLiteral("the answer is larger than 16 MiB")));
            ExpectStoppedAtTheLimit(*end);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnswerSizes, ::testing::ValuesIn(kAnswerSizes),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

// The platform has the whole callback, registers it, and the connection is
// cut before the answer (as load balancers cut idle connections). Only the
// library's own retry rules may send a callback again; neither HTTP stack
// does it by itself, or the platform would register the file twice.
TEST_F(PlatformLimits, ACallbackCutBeforeItsAnswerIsSentOnce)
{
    struct Leg
    {
        const char* label;
        std::function<bool()> run;  // true: the callback reported success
    };
    const std::vector<Leg> legs = {
        {"asynchronous",
         [] {
             const UploadClient client;
             const std::unique_ptr<CustomReplyBase> reply = Send(client, Async::Callback);
             EXPECT_TRUE(test::WaitForFinished(reply.get(), kReplyLimitMs)) << "the reply never finished";
             EXPECT_FALSE(reply->ErrorText().empty());
             return HasResult(Async::Callback, reply.get());
         }},
        {"blocking", [] { return UploadClient().CallBackComponentUploadByHttp(Entity()) != nullptr; }},
    };
    for (const Leg& leg : legs) {
        SCOPED_TRACE(leg.label);
        // Returns without a word once the request is in: the connection closes.
        ScriptedServer server([](ScriptedServer::Connection&) {});
        ASSERT_TRUE(server.Start());
        UseServer(server);

        EXPECT_FALSE(leg.run());
        // A second connection may come: the short TLS probe that words the failure; it sends no request.
        EXPECT_EQ(Occurrences(server.Received(), "POST /structural/v2/project/"), 1u) << server.Received();
    }
}
