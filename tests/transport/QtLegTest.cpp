// The Qt leg's two requests (the platform's policy and the callback) as the
// transport carries them: the bytes of their heads as Qt's stack wrote them,
// answers of every framing and encoding, one kept connection per client that
// a cut after the request leaves at one request, and an abort that ends the
// exchange while the server still sends.

#include <gtest/gtest.h>

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <Transport/TransportFactory.h>
#include <UploadClient/UploadClient.h>
#include <client/RawHttpServer.h>
#include <client/ScriptedServer.h>
#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>
#include <support/ScriptedHttpServer.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kaduhoz;
using test::ScriptedHttpServer;

namespace {

const std::wstring kMd5 = L"0123456789abcdef0123456789abcdef";
const std::string kAnswer =
    R"({"code": "success", "message": "", "data": {"componentId": 7, "name": "n", "host": "http://127.0.0.1:1/b"}})";

void UsePlatform(const QString& base)
{
    EnvService::SetRybStructureEndPoint(base.toStdWString());
    UserService::Get()->SetToken(L"tok-9");
    UserService::Get()->SetUserId(L"user-1");
}

CallbackComponentUploadEntiy Entity()
{
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-1";
    entity.categoryCode = L"door";
    entity.name = L"a.kdz";
    entity.md5 = kMd5;
    entity.objectKey = L"k/1";
    return entity;
}

bool Finish(CustomReplyBase* reply, int limitMs = 20000)
{
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    while (reply && !reply->IsFinished() && waited.elapsed() < limitMs)
        loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
    return reply && reply->IsFinished();
}

// What one request of a leg came to.
struct Outcome
{
    bool ok = false;
    QString error;
};

struct Leg
{
    const char* name;
    std::function<CustomReplyBase*(const UploadClient&)> send;
    std::function<bool(CustomReplyBase*)> ok;
};

void PrintTo(const Leg& leg, std::ostream* out) { *out << leg.name; }

const Leg kLegs[] = {
    {"Policy",
     [](const UploadClient& client) { return client.GetComponentUploadPolicy(L"proj-1", L"a b.kdz", kMd5, L"md"); },
     [](CustomReplyBase* reply) {
         const auto* policy = static_cast<CustomReply<std::shared_ptr<UploadPolicy>>*>(reply);
         return policy->Result() && policy->Result()->Host() == L"http://127.0.0.1:1/b";
     }},
    {"Callback", [](const UploadClient& client) { return client.CallBackComponentUpload(Entity()); },
     [](CustomReplyBase* reply) {
         const auto* callback = static_cast<CustomReply<std::shared_ptr<ComponentUploadResult>>*>(reply);
         return callback->Result() && callback->Result()->componentId == L"7";
     }},
};

Outcome Ask(const Leg& leg, const UploadClient& client)
{
    const std::unique_ptr<CustomReplyBase> reply(leg.send(client));
    Outcome outcome;
    if (!Finish(reply.get())) {
        outcome.error = QStringLiteral("the reply never finished");
        return outcome;
    }
    outcome.ok = leg.ok(reply.get());
    outcome.error = QString::fromStdWString(reply->ErrorText());
    return outcome;
}

// `windowBits` 16 + 15: gzip; 15: zlib, as servers send "deflate".
std::string Compressed(const std::string& plain, int windowBits)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Chunked(const std::string& body)
{
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        std::ostringstream size;
        size << std::hex << piece.size();
        out += size.str() + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class QtLegTest : public ::testing::TestWithParam<Leg>
{
};

// Qt's own Accept-Language for the system's locale.
QByteArray AcceptLanguage()
{
    const QString locale = QLocale::system().name().replace('_', '-');
    if (locale == QLatin1String("C"))
        return "en,*";
    return (locale + (locale.startsWith(QLatin1String("en-")) ? QStringLiteral(",*") : QStringLiteral(",en,*"))).toLatin1();
}

// The heads as Qt's HTTP stack wrote them for these two requests, field for
// field: the platform may read any of them.
TEST(QtLegWireTest, TheHeadsAreTheOnesQtSent)
{
    test::RawHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Answer(200, QByteArray::fromStdString(kAnswer));
    UsePlatform(server.Url());
    const QByteArray host = server.Url().mid(7).toLatin1();
    const QByteArray tail = "Connection: Keep-Alive\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: " + AcceptLanguage()
                            + "\r\nUser-Agent: Mozilla/5.0";
    const UploadClient client;
    const QByteArray expected[] = {
        "GET /structural/project/proj-1/suite/upload/uri?md5=0123456789abcdef0123456789abcdef&md=md&name=a%20b.kdz "
        "HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: tok-9\r\n" + tail,
        "POST /structural/v2/project/proj-1/suite/upload HTTP/1.1\r\nHost: " + host
            + "\r\nAuthorization: tok-9\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(BuildCallbackBody(Entity()).size()) + "\r\n" + tail,
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(kLegs[i].name);
        const Outcome outcome = Ask(kLegs[i], client);
        EXPECT_TRUE(outcome.ok) << outcome.error.toStdString();
        ASSERT_EQ(server.RequestHeads().size(), i + 1);
        EXPECT_EQ(server.RequestHeads()[i].toStdString(), expected[i].toStdString());
    }
}

// Answers framed each way HTTP/1.1 allows, and compressed as the head
// allowed, arrive whole.
TEST_P(QtLegTest, AnswersOfEveryFramingAndEncodingArrive)
{
    const Leg& leg = GetParam();
    const std::string gzip = Compressed(kAnswer, 16 + 15);
    const std::string deflate = Compressed(kAnswer, 15);
    const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    struct Framing
    {
        const char* name;
        std::string answer;
    };
    const Framing framings[] = {
        {"length", json + "Content-Length: " + std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer},
        {"chunked", json + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(kAnswer)},
        {"until close", json + "Connection: close\r\n\r\n" + kAnswer},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + json + "Content-Length: "
                                        + std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer},
        {"gzip", json + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n" + gzip},
        {"gzip, chunked", json + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(gzip)},
        {"deflate", json + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(deflate.size()) + "\r\n\r\n"
                        + deflate},
    };
    for (const Framing& framing : framings) {
        SCOPED_TRACE(framing.name);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
            std::string body;
            exchange.ReadBody(body);
            exchange.Send(framing.answer);
            exchange.Close();
        });
        UsePlatform(QString::fromStdString(server.Url()));
        const Outcome outcome = Ask(leg, UploadClient());
        EXPECT_TRUE(outcome.ok) << outcome.error.toStdString();
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// A compressed answer is bounded by what it inflates to, and a corrupt one
// fails with its reason.
TEST_P(QtLegTest, CompressedAnswersAreBoundedAndCheckedWhenDecoded)
{
    const Leg& leg = GetParam();
    struct Case
    {
        const char* name;
        std::string body;
        const char* words;
    };
    const Case cases[] = {
        {"inflates past the limit", Compressed(std::string(17 << 20, ' '), 16 + 15), "the answer is larger than 16 MiB"},
        {"corrupt", "\x1f\x8b\x08\x00not gzip at all", "the answer's compressed body is corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
            exchange.Reply(200, c.body, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
        });
        UsePlatform(QString::fromStdString(server.Url()));
        const Outcome outcome = Ask(leg, UploadClient());
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.error.contains(QLatin1String(c.words))) << outcome.error.toStdString();
    }
}

// One client keeps its connection from one request to the next; when the
// server takes the second request and cuts the connection before its
// answer, the request fails and arrived once: nothing sends it again.
TEST_P(QtLegTest, AKeptConnectionCutAfterTheRequestFailsAndTheRequestArrivedOnce)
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
    UsePlatform(QString::fromStdString(server.Url()));
    const UploadClient client;

    const Outcome first = Ask(leg, client);
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    const Outcome second = Ask(leg, client);

    EXPECT_FALSE(second.ok);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Connections(), 1);
    const char* words = std::string(leg.name) == "Callback"
                            ? "the connection closed before the answer; the request was not sent again"
                            : "Connection closed";
    EXPECT_TRUE(second.error.contains(QLatin1String(words))) << second.error.toStdString();
}

// More requests of one client at once than the transport has threads: each
// is answered, once.
TEST_P(QtLegTest, ManyRequestsAtOnceAreEachAnswered)
{
    const Leg& leg = GetParam();
    ScriptedHttpServer server([](ScriptedHttpServer::Exchange& exchange) {
        std::string body;
        exchange.ReadBody(body);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        exchange.Reply(200, kAnswer, {{"Content-Type", "application/json"}});
    });
    UsePlatform(QString::fromStdString(server.Url()));
    const UploadClient client;
    std::vector<std::unique_ptr<CustomReplyBase>> replies;
    for (int i = 0; i < 20; ++i)
        replies.emplace_back(leg.send(client));
    for (const auto& reply : replies) {
        ASSERT_TRUE(Finish(reply.get()));
        EXPECT_TRUE(leg.ok(reply.get())) << QString::fromStdWString(reply->ErrorText()).toStdString();
    }
    EXPECT_EQ(server.Requests().size(), 20u);
}

// The host aborts a request while the server trickles its head: the reply
// ends at once and the exchange lets the connection go soon after.
TEST_P(QtLegTest, AnAbortEndsTheExchangeWhileTheServerStillSends)
{
    const Leg& leg = GetParam();
    std::atomic<bool> clientWent{false};
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
        std::string body;
        exchange.ReadBody(body);
        bool open = exchange.Send("HTTP/1.1 200 OK\r\n");
        // Each line is progress: no time-out ends this; only the client going.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (open && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            open = exchange.Send("X-Wait: 1\r\n");
        }
        clientWent = !open;
        exchange.Close();
    });
    UsePlatform(QString::fromStdString(server.Url()));
    const UploadClient client;
    const std::unique_ptr<CustomReplyBase> reply(leg.send(client));
    ASSERT_TRUE(reply && reply->Reply());
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    while (server.Requests().empty() && waited.elapsed() < 20000)
        loop.processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(server.Requests().size(), 1u);

    reply->Reply()->abort();
    EXPECT_TRUE(reply->IsFinished());
    EXPECT_EQ(reply->Reply()->error(), QNetworkReply::OperationCanceledError);
    QElapsedTimer gone;
    gone.start();
    while (!clientWent && gone.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(clientWent.load()) << "the connection outlived the abort";
}

// A header of a request made elsewhere whose value would end its line and
// start another is never sent: the request fails before a byte goes out.
TEST(QtLegWireTest, AHeaderThatWouldStartAnotherIsNotSent)
{
    ScriptedHttpServer server([](ScriptedHttpServer::Exchange& exchange) { exchange.Reply(200, kAnswer); });
    const std::shared_ptr<QNetworkAccessManager> manager = TransportFactory::NetworkManager();
    for (const QByteArray& value : {QByteArray("a\r\nX-Injected: 1"), QByteArray("a\nb"), QByteArray("a\rb")}) {
        QNetworkRequest request = TransportFactory::Request(QUrl(QString::fromStdString(server.Url() + "/x")));
        request.setRawHeader("X-Value", value);
        const std::unique_ptr<QNetworkReply> reply(TransportFactory::Get(*manager, request));
        QElapsedTimer waited;
        waited.start();
        QEventLoop loop;
        while (!reply->isFinished() && waited.elapsed() < 20000)
            loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error(), QNetworkReply::ProtocolInvalidOperationError);
        EXPECT_TRUE(reply->errorString().contains(QLatin1String("\"X-Value\" cannot be sent"))) << reply->errorString().toStdString();
    }
    EXPECT_EQ(server.Connections(), 0);
}

// Runs a request of the Qt leg's manager to its end.
std::unique_ptr<QNetworkReply> Finished(QNetworkAccessManager& manager, const QString& url)
{
    std::unique_ptr<QNetworkReply> reply(TransportFactory::Get(manager, TransportFactory::Request(QUrl(url))));
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    while (!reply->isFinished() && waited.elapsed() < 20000)
        loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
    return reply;
}

// The codes and texts a host reads from a failed reply are the ones Qt's
// stack gave for the same answer or failure.
TEST(QtLegWireTest, FailuresCarryTheCodesAndTextsQtGave)
{
    struct Case
    {
        const char* answer;  // status line and reason
        QNetworkReply::NetworkError code;
        const char* text;    // %1: the address
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found", QNetworkReply::ContentNotFoundError, "Error transferring %1 - server replied: Not Found"},
        {"HTTP/1.1 403 Forbidden", QNetworkReply::ContentAccessDenied, "Error transferring %1 - server replied: Forbidden"},
        {"HTTP/1.1 401 Unauthorized", QNetworkReply::AuthenticationRequiredError, "Host requires authentication"},
        {"HTTP/1.1 418 I'm a teapot", QNetworkReply::ProtocolInvalidOperationError,
         "Error transferring %1 - server replied: I'm a teapot"},
        {"HTTP/1.1 500 Internal Server Error", QNetworkReply::InternalServerError,
         "Error transferring %1 - server replied: Internal Server Error"},
        {"HTTP/1.1 502 Bad Gateway", QNetworkReply::UnknownServerError, "Error transferring %1 - server replied: Bad Gateway"},
        {"HTTP/1.1 503 Busy", QNetworkReply::ServiceUnavailableError, "Error transferring %1 - server replied: Busy"},
    };
    const std::shared_ptr<QNetworkAccessManager> manager = TransportFactory::NetworkManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& exchange) {
            exchange.Send(std::string(c.answer) + "\r\nContent-Length: 7\r\n\r\n{\"x\":1}");
        });
        const QString url = QString::fromStdString(server.Url()) + QStringLiteral("/a?b=c");
        const std::unique_ptr<QNetworkReply> reply = Finished(*manager, url);
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error(), c.code);
        EXPECT_EQ(reply->errorString().toStdString(), QString::fromLatin1(c.text).arg(url).toStdString());
        EXPECT_EQ(reply->readAll().toStdString(), R"({"x":1})");  // the body of an error, as Qt gave it
    }

    test::ClosedLoopbackPort closed;
    const std::unique_ptr<QNetworkReply> refused = Finished(*manager, closed.Url(QStringLiteral("/a")));
    EXPECT_EQ(refused->error(), QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(refused->errorString().toStdString(), "Connection refused");
}

// Hosts that return from main while a request of the Qt leg waits on a
// stalled TLS handshake end, every one, whether they destroyed the client
// and its reply first or left them.
TEST(QtLegExitTest, HostsEndWhileARequestWaits)
{
    test::ScriptedServer stalling(test::ScriptedServer::Silent());
    ASSERT_TRUE(stalling.Start());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // What a host left behind is the host's, not a leak of the library's.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    for (const char* mode : {"closed", "left"}) {
        SCOPED_TRACE(mode);
        int hung = 0;
        for (int run = 0; run < 40; ++run) {
            QProcess host;
            host.setProcessEnvironment(environment);
            host.start(QStringLiteral(KADUHOZ_QT_EXIT_PROBE), {QString::number(stalling.Port()), QLatin1String(mode)});
            ASSERT_TRUE(host.waitForStarted(10000));
            // A bound only a process that never ends breaks.
            if (!host.waitForFinished(10000)) {
                ++hung;
                host.kill();
                host.waitForFinished(5000);
                continue;
            }
            EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << "run " << run;
            EXPECT_EQ(host.exitCode(), 0) << "run " << run << ": " << host.readAllStandardError().toStdString();
        }
        EXPECT_EQ(hung, 0) << hung << " hosts never ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, QtLegTest, ::testing::ValuesIn(kLegs),
                         [](const ::testing::TestParamInfo<Leg>& info) { return std::string(info.param.name); });

} // namespace
