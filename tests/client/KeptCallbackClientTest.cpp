// The platform callback on a client its host keeps: callbacks one after
// another share one connection, and once the platform has closed it the next
// callback goes on a fresh one, still registered. Without a kept client each
// callback has a connection of its own. A synchronous client does the same
// on the calling thread.

#include "EventLoopWait.h"
#include "ScriptedServer.h"

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/ComponentCallback.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace kaduhoz::test {
namespace {

// Kept alive: the client may send its next request on the same connection.
std::string Registered(int id)
{
    const std::string body = R"({"code":"success","message":"","data":{"componentId":)" + std::to_string(id)
                             + R"(,"id":)" + std::to_string(id) + R"(,"exists":false,"name":"wall.kdc"}})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
           + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

struct Case
{
    const char* name;
    bool keptClient;
    bool synchronous;         // the kept client carries its requests on the calling thread
    bool platformClosesEach;  // the platform shuts each connection after one answer, unannounced
    int connections;          // the platform accepts for the two callbacks
    int pauseMs = 0;          // between the two callbacks, the connection idle
};

class KeptCallbackClientTest : public ::testing::TestWithParam<Case>
{
};

// One callback through the client (a new one per attempt where null).
ComponentCallback::Ending Register(const std::shared_ptr<UploadClient>& client, std::string* componentId)
{
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"demo-project";
    entity.categoryCode = L"general";
    entity.name = L"wall.kdc";
    entity.md5 = L"0123456789abcdef0123456789abcdef";
    entity.objectKey = L"0123456789abcdef0123456789abcdef/wall.kdc";
    ComponentCallback callback(entity);
    callback.SetRetries(0);
    if (client)
        callback.SetClient(client);
    QEventLoop wait;
    QObject::connect(&callback, &ComponentCallback::Finished, &wait, &QEventLoop::quit);
    // A guard only: the loopback platform answers at once.
    QTimer::singleShot(20000, &wait, &QEventLoop::quit);
    callback.Start();
    if (!callback.IsFinished())
        wait.exec();
    EXPECT_TRUE(callback.IsFinished()) << "no end within 20 s";
    if (callback.Last().result)
        *componentId = QString::fromStdWString(callback.Last().result->componentId).toStdString();
    return callback.Result();
}

TEST_P(KeptCallbackClientTest, CallbacksShareTheKeptConnectionWhileThePlatformHoldsIt)
{
    const Case c = GetParam();
    std::atomic<int> next{7};
    ScriptedServer platform([&c, &next](ScriptedServer::Connection& connection) {
        do {
            if (!connection.Send(Registered(next++)))
                return;
        } while (!c.platformClosesEach && connection.NextRequest());
    });
    ASSERT_TRUE(platform.Start());
    EnvService::SetRybStructureEndPoint(QString::fromStdString(platform.Url()).toStdWString());
    UserService::Get()->SetToken(L"dev-token");

    const std::shared_ptr<UploadClient> client = c.keptClient ? std::make_shared<UploadClient>() : nullptr;
    if (client)
        client->SetSynchronous(c.synchronous);
    std::string first, second;
    EXPECT_EQ(Register(client, &first), ComponentCallback::Ending::Registered);
    if (c.platformClosesEach) {
        // The platform's end is shut before the next callback is made.
        QElapsedTimer waited;
        waited.start();
        while (platform.EndedConnections() < 1 && waited.elapsed() < 20000)
            QThread::msleep(1);
        ASSERT_EQ(platform.EndedConnections(), 1);
    }
    if (c.pauseMs > 0)
        QThread::msleep(static_cast<unsigned long>(c.pauseMs));
    EXPECT_EQ(Register(client, &second), ComponentCallback::Ending::Registered);
    EXPECT_EQ(first, "7");
    EXPECT_EQ(second, "8");
    EXPECT_EQ(platform.Connections(), c.connections);
}

// The synchronous client's request has been answered when the call returns;
// the reply still says so only from the event loop, as an asynchronous one.
TEST(SynchronousClientTest, TheAnswerIsInWhenTheCallReturnsAndFinishedComesFromTheEventLoop)
{
    ScriptedServer platform(ScriptedServer::Answer(Registered(9)));
    ASSERT_TRUE(platform.Start());
    EnvService::SetRybStructureEndPoint(QString::fromStdString(platform.Url()).toStdWString());
    UserService::Get()->SetToken(L"dev-token");
    UploadClient client;
    client.SetSynchronous(true);
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"demo-project";
    entity.name = L"wall.kdc";
    std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(client.CallBackComponentUpload(entity));
    ASSERT_TRUE(reply);
    EXPECT_NE(platform.Received().find("POST /structural/v2/project/demo-project/suite/upload"), std::string::npos);
    EXPECT_FALSE(reply->IsFinished());
    ASSERT_TRUE(WaitForFinished(reply.get()));
    ASSERT_TRUE(reply->Result());
    EXPECT_EQ(reply->Result()->componentId, L"9");
}

// A platform that never answers ends the synchronous request by its
// time-out, worded as the asynchronous one's: the time before the reply was
// handed over counts.
TEST(SynchronousClientTest, ASilentPlatformEndsAsATimeOut)
{
    ScriptedServer platform(ScriptedServer::Silent());
    ASSERT_TRUE(platform.Start());
    EnvService::SetRybStructureEndPoint(QString::fromStdString(platform.Url()).toStdWString());
    const std::chrono::milliseconds before = UploadSettings::PlatformRequestTimeout();
    UploadSettings::SetPlatformRequestTimeout(std::chrono::milliseconds(300));
    UploadClient client;
    client.SetSynchronous(true);
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"demo-project";
    std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(client.CallBackComponentUpload(entity));
    UploadSettings::SetPlatformRequestTimeout(before);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(WaitForFinished(reply.get()));
    EXPECT_FALSE(reply->Result());
    const std::string error = QString::fromStdWString(reply->ErrorText()).toStdString();
    EXPECT_EQ(error.substr(0, 17), "request timed out") << error;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, KeptCallbackClientTest,
    ::testing::Values(Case{"KeptClientOneConnection", true, false, false, 1},
                      Case{"KeptClientFreshConnectionAfterThePlatformClosedIt", true, false, true, 2},
                      Case{"SynchronousKeptClientOneConnection", true, true, false, 1},
                      Case{"SynchronousKeptClientFreshConnectionAfterThePlatformClosedIt", true, true, true, 2},
                      Case{"ClientPerAttemptConnectionEach", false, false, false, 2},
                      // Idle longer than a server may keep it: not trusted, though still open.
                      Case{"KeptClientFreshConnectionAfterALongIdle", true, false, false, 2, 2500}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kaduhoz::test
