/*
 * Runs UploadClient against a local emulator and checks both ends of an exchange: the request as
 * the server recorded it, and the result, error text and log lines the caller gets. The fixture
 * starts the emulator and configures the host before a test builds its client, which matters
 * because the base address is taken at construction, while the token is read for each request.
 * Client calls return a reply that is still running; Finish takes it over and runs the wait, after
 * which the test may look at the server's record.
 */
#include "DevServerFixture.h"
#include "EventLoopWait.h"

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadClient/UploadClient.h>

#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

using namespace kaduhoz;
using Level = IHozLogger::Level;

namespace {

// Has the form of a digest, 32 hex digits, for requests where the file's content plays no part.
const char* const kMd5 = "0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so no recorded request or stored object of one
// test is seen by the next.
class UploadClientFixture : public ::testing::Test
{
protected:
    // A failed start is fatal here, and GoogleTest then skips the test body, so no test runs
    // against a host that was not configured.
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(m_dev.Start(&error)) << error.toStdString();
        m_dev.ConfigureHost();
    }

    devserver::DevServer& Server() { return m_dev.Server(); }

    // The last request that reached the platform routes.
    devserver::RecordedRequest LastPlatformRequest()
    {
        // Walks from the newest request back and takes the first whose target begins with the
        // prefix; rfind with position 0 is a starts-with test. Traffic to other routes is passed
        // over.
        const std::vector<devserver::RecordedRequest> requests = Server().Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->target.rfind("/structural/", 0) == 0)
                return *it;
        // ASSERT_ macros cannot be used in a function that returns a value, so the failure is
        // recorded and an empty request goes back.
        ADD_FAILURE() << "no platform request";
        return {};
    }

    // An entity whose file lies in the emulator's storage.
    CallbackComponentUploadEntiy StoredEntity(const QByteArray& bytes, const std::wstring& name,
                                              const std::wstring& projectId = L"proj-1")
    {
        // The object is stored first because the callback refers to it by the key the emulator
        // gives out. The digest is computed from the same bytes, so entity and stored object
        // agree.
        QString error;
        const QString objectKey = m_dev.StoreObject(bytes, QString::fromStdWString(name), &error);
        EXPECT_FALSE(objectKey.isEmpty()) << error.toStdString();
        CallbackComponentUploadEntiy entity;
        entity.projectId = projectId;
        entity.categoryCode = L"door";
        entity.name = name;
        entity.md5 = test::DevServerFixture::Md5Of(bytes).toStdWString();
        entity.objectKey = objectKey.toStdWString();
        entity.yilProjectAppName = L"Yil";
        entity.yilProjectAppVersion = L"2.1";
        return entity;
    }

    // Takes ownership of the raw reply and waits for it to finish. A null reply or a timeout is
    // recorded as a failure but does not stop the test; the pointer is returned in both cases, so
    // after a null the caller holds null.
    template <typename Reply>
    std::unique_ptr<Reply> Finish(Reply* raw)
    {
        std::unique_ptr<Reply> reply(raw);
        EXPECT_NE(reply, nullptr);
        if (reply)
        {
            EXPECT_TRUE(test::WaitForFinished(reply.get())) << "no answer in time";
        }
        return reply;
    }

    // Destroyed after the locals of the test body, so the emulator outlives the clients and
    // replies that talk to it.
    test::DevServerFixture m_dev;
};

} // namespace

// The file name holds a non-ASCII letter, a space, a plus and a percent sign, each of which needs
// escaping in a query. The digest mixes upper and lower case to show that it goes out as given.
TEST_F(UploadClientFixture, PolicyRequestNamesResourceCarriesBareTokenAndReadsPolicy)
{
    test::LogCapture log;
    UploadClient client;
    auto reply = Finish(client.GetComponentUploadPolicy(L"proj-1", L"门 a+b%.kdc", L"0123456789ABCDEF0123456789abcdef",
                                                        L"md-v1"));
    ASSERT_TRUE(reply->ErrorText().empty()) << QString::fromStdWString(reply->ErrorText()).toStdString();
    const std::shared_ptr<UploadPolicy> policy = reply->Result();
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(QString::fromStdWString(policy->Host()), Server().StorageUrl());
    std::vector<std::wstring> names;
    for (const auto& pair : policy->GetFormParameters())
    {
        names.push_back(pair.first);
        EXPECT_FALSE(pair.second.empty());
    }
    // Compares order as well as names: the parameters have to come out in exactly this sequence.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"key", L"policy", L"success_action_status", L"x-amz-algorithm",
                                                L"x-amz-credential", L"x-amz-date", L"x-amz-signature"}));

    // The name is escaped as UTF-8: 门 gives %E9%97%A8, the space %20, the plus %2B and the percent
    // sign %25. A raw plus could be read as a space by a form decoder.
    const std::string target =
        "/structural/project/proj-1/suite/upload/uri?md5=0123456789ABCDEF0123456789abcdef&md=md-v1"
        "&name=%E9%97%A8%20a%2Bb%25.kdc";
    const devserver::RecordedRequest request = LastPlatformRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, target);
    // The token stands alone, with no scheme such as "Bearer" before it.
    EXPECT_EQ(request.Header("Authorization"), "dev-token");
    EXPECT_EQ(request.Header("Content-Type"), "");

    const std::vector<test::LogEntry> entries = log.Entries();
    // Fatal, because the entries are indexed below.
    ASSERT_EQ(entries.size(), 3u) << log.All().toStdString();
    EXPECT_EQ(entries[0].level, Level::Info);
    EXPECT_EQ(entries[0].text, QStringLiteral("request for project component upload policy. request url:")
                                   + Server().PlatformUrl() + QString::fromStdString(target));
    EXPECT_EQ(entries[1].level, Level::Debug);
    // The line ends after the label: the token's value is left out. The last check of this test
    // searches the whole log for it.
    EXPECT_EQ(entries[1].text, QStringLiteral("Authorization header: "));
    EXPECT_EQ(entries[2].level, Level::Info);
    EXPECT_TRUE(entries[2].text.startsWith(QStringLiteral("succeed to get response from ")));
    EXPECT_FALSE(log.All().contains(QStringLiteral("dev-token")));
}

// Puts URL delimiters into each outside value. Every one must arrive escaped, inside the path
// segment or parameter it was given for.
TEST_F(UploadClientFixture, OutsideValuesCannotChangeWhichResourceOrParameterIsNamed)
{
    UploadClient client;
    // The slashes become %2F, so ".." is no path segment of its own, and "a&name=evil" stays one
    // md5 value. "%1" and "%2" are also place markers of QString::arg; they must come out as %251
    // and %252, not be filled in by a later substitution.
    auto policyReply =
        Finish(client.GetComponentUploadPolicy(L"p/../x?y#z%1%2", L"ok.kdc", L"a&name=evil", L"m#frag?"));
    EXPECT_EQ(LastPlatformRequest().target,
              "/structural/project/p%2F..%2Fx%3Fy%23z%251%252/suite/upload/uri?md5=a%26name%3Devil&md=m%23frag%3F"
              "&name=ok.kdc");

    // Only the project id is set, since the request target is all that is checked; the outcome of
    // the callback does not matter here.
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"a/b?c#d&e";
    auto callbackReply = Finish(client.CallBackComponentUpload(entity));
    EXPECT_EQ(LastPlatformRequest().target, "/structural/v2/project/a%2Fb%3Fc%23d%26e/suite/upload");
}

TEST_F(UploadClientFixture, CallbackRegistersComponentAndLogsUrlThenBody)
{
    // The object is stored before the log capture starts, so only the callback's own lines are
    // counted below.
    const CallbackComponentUploadEntiy entity = StoredEntity("door bytes", L"Door.kdc");
    // Expected bytes for the wire and for the log. The test compares the body as a whole and does
    // not look at its single fields.
    const QByteArray body = BuildCallbackBody(entity);
    test::LogCapture log;
    UploadClient client;
    auto reply = Finish(client.CallBackComponentUpload(entity));

    ASSERT_TRUE(reply->ErrorText().empty()) << QString::fromStdWString(reply->ErrorText()).toStdString();
    ASSERT_NE(reply->Result(), nullptr);
    const std::vector<devserver::DevServer::Component> components = Server().Components(QStringLiteral("proj-1"));
    ASSERT_EQ(components.size(), 1u);
    // The id in the reply must be the one the server registered, not merely some non-empty text.
    EXPECT_EQ(QString::fromStdWString(reply->Result()->componentId), components[0].componentId);
    EXPECT_FALSE(reply->Result()->componentId.empty());
    EXPECT_FALSE(reply->Result()->exists);
    EXPECT_EQ(reply->Result()->name, L"Door.kdc");

    const devserver::RecordedRequest request = LastPlatformRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/structural/v2/project/proj-1/suite/upload");
    EXPECT_EQ(request.Header("Authorization"), "dev-token");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(QByteArray::fromStdString(request.body), body);

    const std::vector<test::LogEntry> entries = log.Entries();
    // One entry more than for the policy request: the POST logs its body after the URL and the
    // authorization label.
    ASSERT_EQ(entries.size(), 4u) << log.All().toStdString();
    EXPECT_EQ(entries[0].text, QStringLiteral("request for calling back component upload. request url:")
                                   + Server().PlatformUrl() + QStringLiteral("/structural/v2/project/proj-1/suite/upload"));
    EXPECT_EQ(entries[1].level, Level::Debug);
    EXPECT_EQ(entries[1].text, QStringLiteral("Authorization header: "));
    EXPECT_EQ(entries[2].level, Level::Info);
    EXPECT_EQ(entries[2].text,
              QStringLiteral("request for calling back component upload. request body:") + QString::fromUtf8(body));
    EXPECT_TRUE(entries[3].text.startsWith(QStringLiteral("succeed to get response from ")));
    EXPECT_FALSE(log.All().contains(QStringLiteral("dev-token")));
}

// Three callbacks on one project: a new component, the same entity again, then other bytes under
// the same name.
TEST_F(UploadClientFixture, CallbackReportsExistingAndRenamedComponents)
{
    UploadClient client;
    const CallbackComponentUploadEntiy first = StoredEntity("window one", L"窗.kdc");
    auto registered = Finish(client.CallBackComponentUpload(first));
    ASSERT_NE(registered->Result(), nullptr);
    EXPECT_FALSE(registered->Result()->exists);

    // Repeating the callback must not register a second component: it gives the first id again,
    // with `exists` set.
    auto again = Finish(client.CallBackComponentUpload(first));
    ASSERT_NE(again->Result(), nullptr);
    EXPECT_TRUE(again->Result()->exists);
    EXPECT_EQ(again->Result()->componentId, registered->Result()->componentId);

    // Different bytes make a different component, so the taken name gets a number before its
    // extension: 窗.kdc becomes 窗(1).kdc, and `exists` stays false.
    const CallbackComponentUploadEntiy other = StoredEntity("window two", L"窗.kdc");
    auto renamed = Finish(client.CallBackComponentUpload(other));
    ASSERT_NE(renamed->Result(), nullptr);
    EXPECT_FALSE(renamed->Result()->exists);
    EXPECT_EQ(renamed->Result()->name, L"窗(1).kdc");
    EXPECT_NE(renamed->Result()->componentId, registered->Result()->componentId);
}

// The key was never stored, so the server refuses with a code of its own. The "custom code" prefix
// tells this from a failed HTTP status, which the tests below see as "http code". Only the prefix
// is compared, as the message after it is the server's wording.
TEST_F(UploadClientFixture, CallbackForAnUnknownObjectGivesTheServerCode)
{
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-1";
    entity.name = L"Ghost.kdc";
    entity.md5 = QString::fromLatin1(kMd5).toStdWString();
    entity.objectKey = L"never/stored";
    UploadClient client;
    auto reply = Finish(client.CallBackComponentUpload(entity));
    EXPECT_EQ(reply->Result(), nullptr);
    EXPECT_TRUE(QString::fromStdWString(reply->ErrorText())
                    .startsWith(QStringLiteral("internal request error: custom code - object_not_found, message - ")))
        << QString::fromStdWString(reply->ErrorText()).toStdString();
}

TEST_F(UploadClientFixture, TokenIsReadAnewForEveryRequest)
{
    UploadClient client;
    // Changed after the client was built, so a token kept from construction would show up in the
    // header check.
    UserService::Get()->SetToken(L"stale-token");
    auto rejected = Finish(client.GetComponentUploadPolicy(L"proj-1", L"a.kdc", QString(kMd5).toStdWString(), L""));
    EXPECT_EQ(LastPlatformRequest().Header("Authorization"), "stale-token");
    EXPECT_EQ(rejected->Result(), nullptr);
    EXPECT_TRUE(QString::fromStdWString(rejected->ErrorText())
                    .startsWith(QStringLiteral("request error:http code - 401, message - ")));

    // The same client now has to succeed, which shows that the rejected token was not kept either.
    UserService::Get()->SetToken(L"dev-token");
    auto accepted = Finish(client.GetComponentUploadPolicy(L"proj-1", L"a.kdc", QString(kMd5).toStdWString(), L""));
    EXPECT_EQ(LastPlatformRequest().Header("Authorization"), "dev-token");
    EXPECT_TRUE(accepted->ErrorText().empty());
    EXPECT_NE(accepted->Result(), nullptr);
}

// Covers both ways of copying. `assigned` starts as a client in its own right, so the assignment
// has to replace the manager it had.
TEST_F(UploadClientFixture, CopiesShareOneManagerAndOutliveTheOriginal)
{
    auto original = std::make_unique<UploadClient>();
    const UploadClient copy(*original);
    UploadClient assigned;
    assigned = *original;

    auto a = Finish(original->GetComponentUploadPolicy(L"p", L"a.kdc", QString(kMd5).toStdWString(), L""));
    auto b = Finish(copy.GetComponentUploadPolicy(L"p", L"b.kdc", QString(kMd5).toStdWString(), L""));
    auto c = Finish(assigned.GetComponentUploadPolicy(L"p", L"c.kdc", QString(kMd5).toStdWString(), L""));
    // Fatal checks, because the replies are dereferenced next.
    ASSERT_NE(a->Reply(), nullptr);
    ASSERT_NE(b->Reply(), nullptr);
    ASSERT_NE(c->Reply(), nullptr);
    // QNetworkReply::manager names the manager that issued the request, so equal pointers show
    // that the clients share it.
    EXPECT_EQ(a->Reply()->manager(), b->Reply()->manager());
    EXPECT_EQ(a->Reply()->manager(), c->Reply()->manager());

    // If the original alone owned the manager, the copy's next request would use a destroyed
    // object.
    original.reset();
    auto later = Finish(copy.GetComponentUploadPolicy(L"p", L"d.kdc", QString(kMd5).toStdWString(), L""));
    EXPECT_TRUE(later->ErrorText().empty());
    EXPECT_NE(later->Result(), nullptr);
}

// The setting changes between the two constructions; each client must stay with the address it
// found when it was built.
TEST_F(UploadClientFixture, BaseAddressIsReadOnceAtConstruction)
{
    const UploadClient before;
    const test::ClosedLoopbackPort closed;
    EnvService::SetRybStructureEndPoint(closed.Url().toStdWString());
    const UploadClient after;

    // Sent after the setting was changed, yet it must still reach the emulator.
    auto stillServed = Finish(before.GetComponentUploadPolicy(L"p", L"a.kdc", QString(kMd5).toStdWString(), L""));
    EXPECT_TRUE(stillServed->ErrorText().empty());

    auto refused = Finish(after.GetComponentUploadPolicy(L"p", L"a.kdc", QString(kMd5).toStdWString(), L""));
    EXPECT_EQ(refused->Result(), nullptr);
    // A refused connection brings no HTTP answer, so the status in the text is 0.
    EXPECT_TRUE(QString::fromStdWString(refused->ErrorText())
                    .startsWith(QStringLiteral("request error:http code - 0, message - ")))
        << QString::fromStdWString(refused->ErrorText()).toStdString();
}

TEST_F(UploadClientFixture, ServerErrorStatusAndRawBodiesReachTheCaller)
{
    UploadClient client;
    devserver::Faults faults;
    // The id is a JSON number above 2^53 (9007199254740992). Doubles of this size lie 256 apart,
    // so a parser that went through double would change the last digits; the caller must get every
    // digit as text.
    faults.platformRawBody = R"({"code": "success", "data": {"componentId": 1765432109876543210, "name": "n"}})";
    Server().SetFaults(faults);
    // An empty entity is enough, since the emulator's answer is set by the faults and not by the
    // request.
    auto exact = Finish(client.CallBackComponentUpload(CallbackComponentUploadEntiy()));
    ASSERT_NE(exact->Result(), nullptr);
    EXPECT_EQ(exact->Result()->componentId, L"1765432109876543210");

    // The raw body stays set and still says "success", so the 500 status alone has to turn the
    // reply into an error without a result.
    faults.platformStatus = 500;
    Server().SetFaults(faults);
    auto failed = Finish(client.CallBackComponentUpload(CallbackComponentUploadEntiy()));
    EXPECT_EQ(failed->Result(), nullptr);
    EXPECT_TRUE(QString::fromStdWString(failed->ErrorText())
                    .startsWith(QStringLiteral("request error:http code - 500, message - ")));
}
