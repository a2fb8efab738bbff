/*
 * Drives a reply object, which joins a network reply with a response handler, through its whole
 * life against a local HTTP server with canned answers. A typical test sends a request, hands it
 * over with SetReply, attaches the handler, and runs an event loop until the object finishes.
 * Result and ErrorText are then read, along with how often Finished was emitted. Further tests
 * cover a null or refused reply, and the order in which the reply object, the network reply, its
 * manager and the handler are destroyed.
 */
#include "EventLoopWait.h"
#include "RawHttpServer.h"

#include <ResponseHandlers/ComponentUploadResultHandler.h>
#include <ResponseHandlers/UploadPolicyResponseHandler.h>
#include <UploadClient/CustomReply.h>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

#include <memory>
#include <stdexcept>

using namespace kaduhoz;

namespace {

using ResultReply = CustomReply<std::shared_ptr<ComponentUploadResult>>;

// Throws a type derived from std::exception. It also stands in where a handler must not run: had
// it been called, the test would see an error in place of the expected outcome.
class ThrowingHandler : public QivResponseHandler<std::shared_ptr<ComponentUploadResult>>
{
protected:
    void HandleData(const QJsonValue&) override { throw std::runtime_error("broken handler"); }
};

// Throws an int, which a catch of std::exception does not match, so only a catch-all can turn it
// into an error text.
class ThrowingAnythingHandler : public QivResponseHandler<std::shared_ptr<ComponentUploadResult>>
{
protected:
    void HandleData(const QJsonValue&) override { throw 42; }
};

// The manager is declared after the server and so is destroyed before it; the server outlives the
// requests sent through this manager.
class CustomReplyFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start());
        // The id is a JSON number here while the tests expect the text "77", so the handler's
        // conversion is covered too.
        m_server.Answer(200, "{\"code\": \"success\", \"data\": {\"componentId\": 77, \"name\": \"Door\"}}");
    }

    QNetworkReply* Send() { return m_manager.get(QNetworkRequest(QUrl(m_server.Url() + "/structural/r"))); }

    test::RawHttpServer m_server;
    QNetworkAccessManager m_manager;
};

} // namespace

TEST_F(CustomReplyFixture, HandledReplyGivesRecordOnceAndThenFinished)
{
    ResultReply reply;
    // The spy exists before SetReply, so an emission that came too early would be counted as well.
    QSignalSpy finished(&reply, &CustomReplyBase::Finished);
    reply.SetReply(Send());
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    EXPECT_FALSE(reply.IsFinished());

    ASSERT_TRUE(test::WaitForFinished(&reply));
    ASSERT_NE(reply.Result(), nullptr);
    EXPECT_EQ(reply.Result()->componentId, L"77");
    EXPECT_EQ(reply.Result()->name, L"Door");
    EXPECT_TRUE(reply.ErrorText().empty());
    // One more pass over the event queue gives a wrongly queued second Finished the chance to show
    // up in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(CustomReplyFixture, HandlerErrorIsPassedOnExactly)
{
    // Replaces the fixture's answer before the request goes out. The HTTP status stays 200, so the
    // failure lies only in the body and the error text has to come from the handler.
    m_server.Answer(200, "{\"code\": \"object_not_found\", \"message\": \"no object\"}");
    ResultReply reply;
    reply.SetReply(Send());
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    ASSERT_TRUE(test::WaitForFinished(&reply));
    EXPECT_EQ(reply.Result(), nullptr);
    EXPECT_EQ(reply.ErrorText(), L"internal request error: custom code - object_not_found, message - no object");
}

TEST_F(CustomReplyFixture, ThrowingHandlerEndsInUnknownError)
{
    // Each turn uses a fresh reply object, so the second error text cannot be left over from the
    // first.
    for (const bool standard : {true, false})
    {
        ResultReply reply;
        reply.SetReply(Send());
        if (standard)
            reply.SetResponseHandler(std::make_shared<ThrowingHandler>());
        else
            reply.SetResponseHandler(std::make_shared<ThrowingAnythingHandler>());
        ASSERT_TRUE(test::WaitForFinished(&reply));
        EXPECT_EQ(reply.Result(), nullptr);
        EXPECT_EQ(reply.ErrorText(), L"Unknown Error.") << "standard exception: " << standard;
    }
}

TEST_F(CustomReplyFixture, MissingHandlerIsReported)
{
    ResultReply reply;
    reply.SetReply(Send());
    ASSERT_TRUE(test::WaitForFinished(&reply));
    EXPECT_EQ(reply.Result(), nullptr);
    EXPECT_EQ(reply.ErrorText(), L"ResponseHandler not found.");
}

// If the first handler were still in use, its exception would leave a null result; id 77 shows
// that only the later one counted.
TEST_F(CustomReplyFixture, LaterHandlerReplacesEarlierOne)
{
    ResultReply reply;
    reply.SetReply(Send());
    reply.SetResponseHandler(std::make_shared<ThrowingHandler>());
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    ASSERT_TRUE(test::WaitForFinished(&reply));
    ASSERT_NE(reply.Result(), nullptr);
    EXPECT_EQ(reply.Result()->componentId, L"77");
}

TEST_F(CustomReplyFixture, ReplyFinishedBeforeSetReplyIsStillHandled)
{
    QNetworkReply* network = Send();
    // The network reply's own finished signal is spent here. A reply object that only waited for
    // that signal would never finish.
    ASSERT_TRUE(test::WaitForFinished(network));

    ResultReply reply;
    QSignalSpy finished(&reply, &CustomReplyBase::Finished);
    reply.SetReply(network);
    // The handler comes after SetReply, as the client attaches it.
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    ASSERT_TRUE(test::WaitForFinished(&reply));
    ASSERT_NE(reply.Result(), nullptr);
    EXPECT_EQ(reply.Result()->componentId, L"77");
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(CustomReplyFixture, NullReplyFinishesWithItsText)
{
    ResultReply reply;
    reply.SetReply(nullptr);
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    ASSERT_TRUE(test::WaitForFinished(&reply));
    EXPECT_EQ(reply.ErrorText(), L"Reply is null!");
}

TEST_F(CustomReplyFixture, DestroyingReleasesHandlerResultAndNetworkReply)
{
    // The weak pointers and the QPointer watch lifetimes without prolonging them; kept is the one
    // owner meant to outlive the reply object.
    std::weak_ptr<IResponseHandler<std::shared_ptr<ComponentUploadResult>>> handler;
    std::weak_ptr<ComponentUploadResult> weakResult;
    std::shared_ptr<ComponentUploadResult> kept;
    QPointer<QNetworkReply> network;
    {
        auto reply = std::make_unique<ResultReply>();
        auto spHandler = std::make_shared<ComponentUploadResultHandler>();
        handler = spHandler;
        network = Send();
        reply->SetReply(network);
        // The pointer is moved in so that the test keeps no share of the handler; a copy left in
        // this scope would blur who released it.
        reply->SetResponseHandler(std::move(spHandler));
        ASSERT_TRUE(test::WaitForFinished(reply.get()));
        weakResult = reply->Result();
        kept = reply->Result();
    }
    EXPECT_TRUE(handler.expired());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->componentId, L"77");
    // With the reply object gone, kept should hold the last share, so dropping it must destroy the
    // record. If weakResult were still alive, something else would be holding on to it.
    kept.reset();
    EXPECT_TRUE(weakResult.expired());
    // The network reply goes with the reply object, not with its manager.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(network.isNull());
}

// No event loop runs between Send and the end of the inner scope, so the reply object is destroyed
// while its request is still pending.
TEST_F(CustomReplyFixture, DeletingAReplyInFlightAbortsItWithoutCallbacks)
{
    m_server.Answer(200, "{\"code\": \"success\"}");
    QPointer<QNetworkReply> network = Send();
    {
        ResultReply reply;
        reply.SetReply(network);
        reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    }
    // An object given to deleteLater dies only when its event is delivered; this call delivers
    // such events without running a loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(network.isNull());
}

TEST_F(CustomReplyFixture, ReplyDeletedByItsManagerFirstDoesNotDangle)
{
    // The test has a manager of its own, so that it can be destroyed while the reply object lives
    // on.
    auto manager = std::make_unique<QNetworkAccessManager>();
    ResultReply reply;
    QSignalSpy finished(&reply, &CustomReplyBase::Finished);
    reply.SetReply(manager->get(QNetworkRequest(QUrl(m_server.Url() + "/structural/r"))));
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    manager.reset();  // takes the reply with it

    EXPECT_EQ(reply.Reply(), nullptr);
    // The network reply can no longer signal anything, yet the reply object still has to finish,
    // once, with some error text.
    ASSERT_TRUE(test::WaitForFinished(&reply));
    EXPECT_EQ(reply.Result(), nullptr);
    EXPECT_FALSE(reply.ErrorText().empty());
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(CustomReplyFixture, OwnerMayDeleteTheReplyObjectFromFinished)
{
    auto* reply = new ResultReply();
    QPointer<ResultReply> guard(reply);
    std::shared_ptr<ComponentUploadResult> seen;
    // The slot destroys the sender in the middle of its own signal, so the reply object must not
    // touch its members after emitting Finished. The result is copied first because it cannot be
    // read from the object afterwards.
    QObject::connect(reply, &CustomReplyBase::Finished, [reply, &seen]() {
        seen = reply->Result();
        delete reply;
    });
    reply->SetReply(Send());
    reply->SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());

    // WaitForFinished would not do here, as it reads the object after its loop, when this one is
    // already deleted. The loop therefore ends on destroyed, and the guard tells that apart from
    // the timer running out.
    QEventLoop loop;
    QObject::connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(test::kWaitLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(guard.isNull());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->componentId, L"77");
}

TEST_F(CustomReplyFixture, RefusedReplyFinishesLaterWithItsTextAndNoHandlerCall)
{
    ResultReply reply;
    QSignalSpy finished(&reply, &CustomReplyBase::Finished);
    reply.Refuse(L"not sent: why");
    // A handler that would throw proves it is never asked.
    reply.SetResponseHandler(std::make_shared<ThrowingHandler>());
    EXPECT_FALSE(reply.IsFinished()) << "finished before the caller could connect";

    ASSERT_TRUE(test::WaitForFinished(&reply));
    EXPECT_EQ(reply.ErrorText(), L"not sent: why");
    EXPECT_EQ(reply.Result(), nullptr);
    EXPECT_EQ(reply.Reply(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
}

// A later SetReply overrides a pending refusal: neither the old text nor an early finish may reach
// the caller.
TEST_F(CustomReplyFixture, SetReplyAfterRefuseIsHandledAsUsual)
{
    ResultReply reply;
    reply.Refuse(L"stale refusal");
    reply.SetReply(Send());
    reply.SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());

    ASSERT_TRUE(test::WaitForFinished(&reply));
    ASSERT_NE(reply.Result(), nullptr);
    EXPECT_TRUE(reply.ErrorText().empty());
}
