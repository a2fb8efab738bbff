/*
 * Runs a live DevServer and checks two things over real HTTP: the answers it gives under injected
 * faults, and the control routes under /__dev/. The fault tests share a pattern: fill a Faults
 * value, hand it to SetFaults, send requests, then look at both the reply and the server's own
 * state through ObjectCount, GetFaults or Requests. Faults stay in force until the next SetFaults
 * or accepted POST to /__dev/faults, which replaces the whole set. Tests that count recorded
 * requests call ClearRequests first or use a server of their own.
 */
#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace kaduhoz::devserver::test {
namespace {

// Has to be passed explicitly: Send adds the control secret by itself, but not the platform token.
const HeaderList kAuth = {{"Authorization", "dev-token"}};

// gtest builds a new fixture for each test, so faults, objects and recorded requests do not carry
// over from one test to the next.
class FaultsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }
    quint16 Port() const { return m_server.Port(); }

    // Answers 200 even when no object is stored, so it serves as a probe that the store routes
    // work normally.
    HttpReply StoreLookup() { return Request(Port(), "GET", "/store/objects?md5=" + Md5Hex("x")); }
    HttpReply PlatformPolicy()
    {
        return Request(Port(), "GET", "/structural/project/p/suite/upload/uri?md5=" + Md5Hex("x") + "&md=&name=x",
                       kAuth);
    }

    DevServer m_server{TestOptions()};
};

TEST_F(FaultsTest, StorageStatusAnswersThatStatusAndStoresNothing)
{
    const std::string bytes = "fault";
    // Fetched before the first fault is set. The same policy serves every upload below, so the
    // replies differ because of the fault and not because of the form.
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "f.txt");
    // 201 and 204 are in the list because a forced success code must not store the object or
    // return an ETag either.
    for (const int status : {503, 500, 403, 201, 204}) {
        SCOPED_TRACE(status);
        Faults faults;
        faults.storageStatus = status;
        m_server.SetFaults(faults);
        const HttpReply reply = PostForm(Port(), "/storage/components", BuildForm(policy.fields, {{"f.txt", bytes}}));
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.Header("ETag"), "");
        EXPECT_EQ(StoreLookup().status, 200) << "the store is not affected";
    }
    EXPECT_EQ(m_server.ObjectCount(), 0);
    // A default Faults switches everything off. The same form is now accepted, which shows that it
    // was valid all along.
    m_server.SetFaults({});
    EXPECT_EQ(PostForm(Port(), "/storage/components", BuildForm(policy.fields, {{"f.txt", bytes}})).status, 200);
}

TEST_F(FaultsTest, StorageCloseMidBodyCutsTheConnectionWithoutAnAnswer)
{
    // 4194304 bytes, far more than one TCP segment holds, so the body arrives in pieces and the
    // connection can be cut part way.
    const std::string bytes(4 * 1024 * 1024, 'z');
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "big.bin");
    const std::string form = BuildForm(policy.fields, {{"big.bin", bytes}});
    Faults faults;
    faults.storageCloseMidBody = true;
    m_server.SetFaults(faults);
    // Starts from an empty record, so that the two uploads below are exactly entries 0 and 1.
    m_server.ClearRequests();

    for (const bool expectContinue : {false, true}) {
        SCOPED_TRACE(expectContinue);
        HttpConnection connection(Port());
        std::string head = "POST /storage/components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + FormContentType()
            + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
        // With Expect the body is held back until the interim 100 has been read. Without it, head
        // and body go out in one write.
        if (expectContinue) {
            head += "Expect: 100-continue\r\n\r\n";
            ASSERT_TRUE(connection.WriteRaw(head));
            EXPECT_EQ(connection.ReadResponse().status, 100);
            connection.WriteRaw(form);  // may fail half way: the server hangs up
        } else {
            // The head ends after its last field here, so the extra CRLF is what closes the header
            // block.
            connection.WriteRaw(head + "\r\n" + form);
        }
        const HttpReply reply = connection.ReadResponse();
        EXPECT_FALSE(reply.ok) << "answered " << reply.status;
    }
    EXPECT_EQ(m_server.ObjectCount(), 0);
    const auto recorded = m_server.Requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].target, "/storage/components");
    // An upload that was cut off is still recorded, but with its target and no body.
    EXPECT_EQ(recorded[0].body, "");
    EXPECT_EQ(StoreLookup().status, 200) << "other routes still answer";
}

TEST_F(FaultsTest, DelayedAnswerDoesNotHoldUpOtherConnections)
{
    Faults faults;
    faults.storageDelayMs = 2500;
    faults.storageStatus = 500;
    m_server.SetFaults(faults);
    // Atomic because the upload thread sets it while the test thread reads it.
    std::atomic<bool> slowDone{false};
    // launch::async forces a thread of its own. A deferred task would not start before get(), and
    // the slowDone check below would then prove nothing.
    auto slow = std::async(std::launch::async, [this, &slowDone] {
        const HttpReply reply = PostForm(Port(), "/storage/components", BuildForm({}, {{"a", "b"}}));
        slowDone = true;
        return reply;
    });
    // Requests on other connections are answered while the storage waits.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(StoreLookup().status, 200);
    }
    // Holds as long as the three lookups together take less than the 2500 ms delay.
    EXPECT_FALSE(slowDone.load());
    EXPECT_EQ(slow.get().status, 500);
}

TEST_F(FaultsTest, EachDelayStillGivesTheNormalAnswer)
{
    // Each row pairs a label for the trace with a pointer to the member to set, so each round
    // delays one role while all three are asked.
    for (const auto& [role, delay] : std::vector<std::pair<const char*, int Faults::*>>{
             {"store", &Faults::storeDelayMs}, {"platform", &Faults::platformDelayMs}, {"storage", &Faults::storageDelayMs}}) {
        SCOPED_TRACE(role);
        Faults faults;
        faults.*delay = 50;
        m_server.SetFaults(faults);
        EXPECT_EQ(StoreLookup().status, 200);
        EXPECT_EQ(JsonObject(PlatformPolicy().body).value("code").toString(), "success");
        // 400 is the normal answer to a form without policy fields; the delay must not change it.
        EXPECT_EQ(PostForm(Port(), "/storage/components", BuildForm({}, {{"a", "b"}})).status, 400);
    }
}

TEST_F(FaultsTest, StoreFaultsGiveNonJsonOrExactBodies)
{
    Faults status;
    status.storeStatus = 502;
    m_server.SetFaults(status);
    // The status fault covers both store routes, and neither may answer with something that parses
    // as JSON.
    for (const HttpReply& reply : {StoreLookup(), Request(Port(), "GET", "/store/policy?md5=" + Md5Hex("x") + "&name=x")}) {
        EXPECT_EQ(reply.status, 502);
        QJsonParseError error;
        QJsonDocument::fromJson(QByteArray::fromStdString(reply.body), &error);
        EXPECT_NE(error.error, QJsonParseError::NoError) << reply.body;
    }
    EXPECT_EQ(JsonObject(PlatformPolicy().body).value("code").toString(), "success") << "the platform is not affected";

    Faults raw;
    // The length is given because the text contains a NUL, where the plain constructor would stop:
    // 17 characters before it, the NUL, and 7 after it make 25.
    raw.storeRawBody = std::string("{\"objectKey\": 12,\0 broken", 25);
    m_server.SetFaults(raw);
    const HttpReply reply = StoreLookup();
    // A raw body without a status fault goes out as 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, raw.storeRawBody);
}

TEST_F(FaultsTest, PlatformFaultsGiveAnErrorEnvelopeOrExactBytes)
{
    Faults status;
    status.platformStatus = 503;
    m_server.SetFaults(status);
    HttpReply reply = PlatformPolicy();
    EXPECT_EQ(reply.status, 503);
    const QJsonObject envelope = JsonObject(reply.body);
    EXPECT_TRUE(envelope.value("code").isString());
    EXPECT_NE(envelope.value("code").toString(), "success");
    EXPECT_TRUE(envelope.value("message").isString());
    // Checks only that the key is present; its value may be null.
    EXPECT_TRUE(envelope.contains("data"));
    EXPECT_EQ(StoreLookup().status, 200) << "the store is not affected";

    Faults raw;
    raw.platformRawBody = "{\"code\":\"success\",\"data\":[]}";
    m_server.SetFaults(raw);
    reply = PlatformPolicy();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, raw.platformRawBody);

    // With both set, the status comes from one fault and the body from the other, so the raw bytes
    // take the place of the error envelope.
    raw.platformStatus = 500;
    m_server.SetFaults(raw);
    reply = PlatformPolicy();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, raw.platformRawBody);
}

TEST_F(FaultsTest, ControlRoutesSetAndShowFaultsAndRequests)
{
    // The three statuses differ from one another, as do the delays and the raw bodies, so a value
    // stored in the wrong field would show up.
    const std::string json = "{\"storageStatus\":500,\"storageCloseMidBody\":true,\"storageDelayMs\":7,"
                             "\"storeStatus\":404,\"storeRawBody\":\"raw\",\"storeDelayMs\":8,"
                             "\"platformStatus\":502,\"platformRawBody\":\"p\",\"platformDelayMs\":9}";
    const HttpReply set = Request(Port(), "POST", "/__dev/faults", {{"Content-Type", "application/json"}}, json);
    ASSERT_EQ(set.status, 200) << set.body;
    const Faults faults = m_server.GetFaults();
    EXPECT_EQ(faults.storageStatus, 500);
    EXPECT_TRUE(faults.storageCloseMidBody);
    EXPECT_EQ(faults.storageDelayMs, 7);
    EXPECT_EQ(faults.storeStatus, 404);
    EXPECT_EQ(faults.storeRawBody, "raw");
    EXPECT_EQ(faults.storeDelayMs, 8);
    EXPECT_EQ(faults.platformStatus, 502);
    EXPECT_EQ(faults.platformRawBody, "p");
    EXPECT_EQ(faults.platformDelayMs, 9);
    // Compared as parsed objects, so key order and spacing do not matter, but a missing or
    // additional key fails.
    EXPECT_EQ(JsonObject(Request(Port(), "GET", "/__dev/faults").body),
              QJsonDocument::fromJson(QByteArray::fromStdString(json)).object());

    // In order: wrong top-level type, text for a number, a status out of range, an unknown key, a
    // negative delay, a number for a bool, and text that is not JSON.
    for (const char* bad : {"[]", "{\"storageStatus\":\"500\"}", "{\"storageStatus\":42}", "{\"noSuchFault\":1}",
                            "{\"storageDelayMs\":-1}", "{\"storageCloseMidBody\":1}", "not json"}) {
        SCOPED_TRACE(bad);
        const HttpReply reply = Request(Port(), "POST", "/__dev/faults", {}, bad);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(JsonObject(reply.body).value("error").toString().isEmpty());
    }
    EXPECT_EQ(m_server.GetFaults().storageDelayMs, 7) << "a refused setting changes nothing";

    // Fields left out are switched off.
    ASSERT_EQ(Request(Port(), "POST", "/__dev/faults", {}, "{\"storeDelayMs\":1}").status, 200);
    // Was 500 from the first setting; the POST above did not name it.
    EXPECT_EQ(m_server.GetFaults().storageStatus, 0);
    EXPECT_EQ(m_server.GetFaults().storeDelayMs, 1);

    m_server.ClearRequests();
    ASSERT_EQ(Request(Port(), "POST", "/__dev/faults", {}, "{}").status, 200);
    StoreLookup();
    // The reply is ignored, since what matters is how the request is recorded. Its body of five
    // bytes must show up as bodyLength 5 and not as content.
    Request(Port(), "POST", "/structural/v2/project/p/suite/upload", {{"X-Test", "v"}}, "12345");
    const HttpReply listed = Request(Port(), "GET", "/__dev/requests");
    ASSERT_EQ(listed.status, 200);
    const QJsonArray requests = QJsonDocument::fromJson(QByteArray::fromStdString(listed.body)).array();
    ASSERT_EQ(requests.size(), 2) << "control requests are not recorded: " << listed.body;
    EXPECT_EQ(requests[0]["method"].toString(), "GET");
    EXPECT_EQ(requests[0]["target"].toString().toStdString(), "/store/objects?md5=" + Md5Hex("x"));
    EXPECT_EQ(requests[1]["bodyLength"].toInt(), 5);
    EXPECT_FALSE(requests[1].toObject().contains("body"));
    bool sawHeader = false;
    for (const QJsonValue& header : requests[1]["headers"].toArray()) {
        sawHeader |= header["name"].toString() == "X-Test" && header["value"].toString() == "v";
    }
    EXPECT_TRUE(sawHeader);

    EXPECT_EQ(Request(Port(), "DELETE", "/__dev/requests").status, 204);
    EXPECT_TRUE(m_server.Requests().empty());
    // With the right secret an unknown control route is 404; without it the answer is 401, as the
    // next test checks.
    EXPECT_EQ(Request(Port(), "GET", "/__dev/unknown").status, 404);
}

TEST(ControlSecretTest, ControlRoutesNeedTheServersSecretAndShowNoCredentials)
{
    DevServer server;  // a secret of its own, known to the embedding only
    ASSERT_TRUE(server.Start());
    const std::string secret = server.ControlSecret().toStdString();
    ASSERT_GE(secret.size(), 32u);
    EXPECT_NE(DevServer().ControlSecret().toStdString(), secret) << "random per server";

    // Acts as a marker: a POST of {} that got through by mistake would reset this 503 to 0.
    Faults faults;
    faults.storeStatus = 503;
    server.SetFaults(faults);
    // Leaves one recorded request that carries the platform token, which the listing must later
    // hide.
    Request(server.Port(), "GET", "/structural/project/p/suite/upload/uri?md5=" + Md5Hex("x") + "&md=&name=x", kAuth);
    const std::size_t recorded = server.Requests().size();
    ASSERT_EQ(recorded, 1u);

    // Every case names the control header, if only with an empty value, because Send would
    // otherwise add the test secret. The last two are one character too short and one too long, so
    // a partial match must not pass.
    const std::vector<std::pair<const char*, HeaderList>> refused = {
        {"no secret", {{kControlHeader, ""}}},
        {"the test servers' secret", {{kControlHeader, kControlSecret}}},
        {"the platform token", {{kControlHeader, "dev-token"}}},
        {"the secret in Authorization", {{kControlHeader, ""}, {"Authorization", secret}}},
        {"a prefix of it", {{kControlHeader, secret.substr(0, secret.size() - 1)}}},
        {"longer", {{kControlHeader, secret + "0"}}},
    };
    for (const auto& [label, headers] : refused) {
        SCOPED_TRACE(label);
        for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", "/__dev/faults"}, {"POST", "/__dev/faults"}, {"GET", "/__dev/requests"},
                 {"DELETE", "/__dev/requests"}, {"GET", "/__dev/unknown"}}) {
            SCOPED_TRACE(method + " " + target);
            // The POST body is valid, so a refusal can come only from the secret.
            const HttpReply reply = Request(server.Port(), method, target, headers, method == "POST" ? "{}" : "");
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.body.find("dev-token"), std::string::npos) << reply.body;
        }
    }
    EXPECT_EQ(server.GetFaults().storeStatus, 503) << "nothing changed";
    // An accepted DELETE would have emptied the record.
    EXPECT_EQ(server.Requests().size(), recorded);

    const HeaderList own = {{kControlHeader, secret}};
    const HttpReply listed = Request(server.Port(), "GET", "/__dev/requests", own);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("dev-token"), std::string::npos) << "the token stays in the server: " << listed.body;
    bool redacted = false;
    const QJsonArray requests = QJsonDocument::fromJson(QByteArray::fromStdString(listed.body)).array();
    ASSERT_EQ(requests.size(), 1);
    for (const QJsonValue& header : requests[0].toObject().value("headers").toArray()) {
        // The header keeps its name in the listing and only its value is replaced.
        redacted |= header["name"].toString() == "Authorization" && header["value"].toString() == "(redacted)";
    }
    EXPECT_TRUE(redacted) << listed.body;
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "dev-token") << "the embedding still sees what was sent";
    EXPECT_EQ(Request(server.Port(), "POST", "/__dev/faults", own, "{}").status, 200);
    EXPECT_EQ(server.GetFaults().storeStatus, 0);
}

TEST_F(FaultsTest, RecordsHeadersInOrderWithTheirNamesAsSent)
{
    m_server.ClearRequests();
    // %41 is an encoded "A"; the recorded target must keep it undecoded.
    Request(Port(), "GET", "/store/objects?md5=" + Md5Hex("x") + "&extra=%41", {{"x-LOWER-upper", "1"}, {"Second", "two"}});
    const auto recorded = m_server.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, "/store/objects?md5=" + Md5Hex("x") + "&extra=%41");
    // Host, which Send writes first, plus the two given here. A GET without a body gets no
    // Content-Length.
    ASSERT_EQ(recorded[0].headers.size(), 3u);
    EXPECT_EQ(recorded[0].headers[0].first, "Host");
    EXPECT_EQ(recorded[0].headers[1], (std::pair<std::string, std::string>{"x-LOWER-upper", "1"}));
    EXPECT_EQ(recorded[0].headers[2], (std::pair<std::string, std::string>{"Second", "two"}));
    EXPECT_EQ(recorded[0].Header("X-lower-UPPER"), "1");
    EXPECT_EQ(recorded[0].Header("absent"), "");
}

}  // namespace
}  // namespace kaduhoz::devserver::test
