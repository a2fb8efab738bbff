/*
 * Drives the platform routes of a running DevServer over HTTP: one hands out an upload policy, the
 * other registers the uploaded object as a component of a project. A registration needs an object
 * that is already stored, so the tests first upload bytes, take the object key and then post the
 * callback with the md5 of the same bytes. Refusals of the token, the path or the method show in
 * the HTTP status, while bad input is answered with 200 and a code in the JSON envelope. Later
 * tests restart the server on the same data dir to see that names and ids go on.
 */
#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <string>
#include <vector>

namespace kaduhoz::devserver::test {
namespace {

// Has no Content-Type, unlike the headers a JSON post usually carries; Callback adds it where it
// is needed.
const HeaderList kAuth = {{"Authorization", "dev-token"}};

// Each test gets a server of its own with an empty data dir, so ids start at 1001 and nothing
// registered by one test is seen by another.
class PlatformTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test talks to a server that did
    // not start.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    quint16 Port() const { return m_server.Port(); }

    // Takes the headers by value, so the Content-Type is added to a copy and neither kAuth nor the
    // caller's list changes.
    HttpReply Callback(const std::string& projectId, const QJsonObject& body, HeaderList headers = kAuth)
    {
        headers.emplace_back("Content-Type", "application/json");
        return Request(Port(), "POST", "/structural/v2/project/" + projectId + "/suite/upload", headers,
                       QJsonDocument(body).toJson().toStdString());
    }

    // A complete body as a client sends it. The md5 comes from `bytes`, which must be what was
    // uploaded under `objectKey`, or the server answers object_not_found.
    QJsonObject CallbackBody(const std::string& name, const std::string& bytes, const std::string& objectKey)
    {
        return {{"categoryCode", "C01"},          {"name", QString::fromStdString(name)},
                {"fileSuffix", ".kdz"},           {"objectKey", QString::fromStdString(objectKey)},
                {"md5", QString::fromStdString(Md5Hex(bytes))},
                {"softwareVersion", "1.2"},       {"softwareName", "Builder"},
                {"yilProjectAppName", "App"},     {"yilProjectAppVersion", "9"}};
    }

    // Must stay above m_server: members are built in this order and destroyed in reverse, so the
    // directory exists before the server starts using it and until the server is gone.
    kaduhoz::test::TempFiles m_files;
    DevServer m_server{TestOptions(m_files.Root())};
};

TEST_F(PlatformTest, EveryRouteRequiresTheBareTokenExactly)
{
    // A valid query, so that the token alone decides between 401 and 200.
    const std::string policyTarget = "/structural/project/p1/suite/upload/uri?md5=" + Md5Hex("t") + "&md=1&name=t.txt";
    const std::vector<std::pair<const char*, HeaderList>> refused = {
        {"no header", {}},
        {"empty", {{"Authorization", ""}}},
        {"with a scheme", {{"Authorization", "Bearer dev-token"}}},
        {"other case", {{"Authorization", "Dev-Token"}}},
        {"prefix", {{"Authorization", "dev-toke"}}},
        {"longer", {{"Authorization", "dev-token2"}}},
    };
    for (const auto& [label, headers] : refused) {
        SCOPED_TRACE(label);
        // The callback body is empty and thus invalid, yet the answer has to be 401: the token is
        // checked before the body is looked at.
        for (const HttpReply& reply : {Request(Port(), "GET", policyTarget, headers), Callback("p1", {}, headers)}) {
            EXPECT_EQ(reply.status, 401);
            // Compares the whole object, so an additional member would fail, and "data" must be
            // present as null.
            EXPECT_EQ(JsonObject(reply.body),
                      (QJsonObject{{"code", "unauthorized"}, {"message", "invalid token"}, {"data", QJsonValue::Null}}));
        }
    }
    EXPECT_EQ(Request(Port(), "GET", policyTarget, kAuth).status, 200);
    // The same empty body now gets as far as its own check, which shows that the 401 above came
    // from the token.
    EXPECT_EQ(JsonObject(Callback("p1", {}).body).value("code").toString(), "invalid_request");
}

TEST(PlatformTokenTest, UsesTheConfiguredToken)
{
    DevServerOptions options = TestOptions();
    options.token = "s3cr3t-token";
    DevServer server(options);
    ASSERT_TRUE(server.Start());
    const std::string target = "/structural/project/p/suite/upload/uri?md5=" + Md5Hex("a") + "&md=&name=a";
    // A configured token replaces the default one instead of being accepted beside it.
    EXPECT_EQ(Request(server.Port(), "GET", target, kAuth).status, 401);
    // The 200 shows only that the token was accepted, since this route also answers bad queries
    // with 200.
    EXPECT_EQ(Request(server.Port(), "GET", target, {{"Authorization", "s3cr3t-token"}}).status, 200);
}

TEST_F(PlatformTest, PolicyEnvelopeCarriesTheFormAsAnObjectThatTheStorageAccepts)
{
    const std::string bytes = "platform policy";
    // Project and name are percent-encoded UTF-8. The name decodes to "模型 +1.kdz": %20 becomes the
    // space and %2B the plus sign, which has to survive as a plus.
    const HttpReply reply = Request(Port(), "GET",
                                    "/structural/project/%E9%A1%B9%E7%9B%AE1/suite/upload/uri?md5=" + Md5Hex(bytes)
                                        + "&md=abc&name=%E6%A8%A1%E5%9E%8B%20%2B1.kdz",
                                    kAuth);
    ASSERT_EQ(reply.status, 200);
    const QJsonObject envelope = JsonObject(reply.body);
    EXPECT_EQ(envelope.value("code").toString(), "success");
    EXPECT_EQ(envelope.value("message").toString(), "");
    const QJsonObject data = envelope.value("data").toObject();
    EXPECT_EQ(data.value("host").toString(), m_server.StorageUrl());
    const QString objectKey = data.value("objectKey").toString();
    // The key starts with the md5 of the content and ends with the decoded file name, so equal
    // names with different bytes do not collide.
    EXPECT_TRUE(objectKey.startsWith(QString::fromStdString(Md5Hex(bytes)) + "/"));
    EXPECT_TRUE(objectKey.endsWith(QStringLiteral("/模型 +1.kdz"))) << objectKey.toStdString();
    // The form must be a JSON object and not a string holding JSON; toObject() on a string would
    // quietly give an empty object.
    ASSERT_TRUE(data.value("formParameters").isObject());
    const QJsonObject form = data.value("formParameters").toObject();
    // QJsonObject returns its keys sorted, so this compares the exact set of fields: one missing
    // or one too many fails.
    EXPECT_EQ(form.keys(), (QStringList{"key", "policy", "success_action_status", "x-amz-algorithm",
                                        "x-amz-credential", "x-amz-date", "x-amz-signature"}));
    EXPECT_EQ(form.value("key").toString(), objectKey);
    EXPECT_EQ(form.value("success_action_status").toString(), "200");

    // As the client does: fields in the sorted order of their names.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const QString& name : form.keys()) {
        fields.emplace_back(name.toStdString(), form.value(name).toString().toStdString());
    }
    // The file name sent here differs from the one in the policy request. The lookup below still
    // gives the policy's key, so the object is stored under the "key" field and not under the name
    // of the file part.
    const HttpReply post = PostForm(Port(), "/storage/components", BuildForm(fields, {{"模型.kdz", bytes}}));
    EXPECT_EQ(post.status, 200) << post.body;
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))), objectKey);
}

TEST_F(PlatformTest, PolicyRouteAnswersBadQueriesWithAnInvalidRequestCode)
{
    for (const std::string& query :
         std::vector<std::string>{"md=1&name=a", "md5=&name=a", "md5=123&name=a", "md5=" + Md5Hex("a") + "&md=1"}) {
        SCOPED_TRACE(query);
        const HttpReply reply = Request(Port(), "GET", "/structural/project/p/suite/upload/uri?" + query, kAuth);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(JsonObject(reply.body).value("code").toString(), "invalid_request");
        EXPECT_FALSE(JsonObject(reply.body).value("message").toString().isEmpty());
    }
}

TEST_F(PlatformTest, CallbackRegistersFindsExistingAndRenamesTakenNames)
{
    const std::string first = "first file", second = "second file", third = "third file", plain = "plain";
    // Three different contents are uploaded under one name. The keys differ all the same, as each
    // begins with the md5 of its content.
    const std::string key1 = Upload(Port(), first, "door.kdz");
    const std::string key2 = Upload(Port(), second, "door.kdz");
    const std::string key3 = Upload(Port(), third, "door.kdz");
    const std::string key4 = Upload(Port(), plain, "README");
    ASSERT_FALSE(key1.empty() || key2.empty() || key3.empty() || key4.empty());

    struct Step {
        const char* label;
        std::string project;
        QJsonObject body;
        HeaderList extraHeaders;
        // A double because that is how QJsonValue returns numbers; ids of this size are exact in
        // it.
        double id;
        bool exists;
        const char* name;
    };
    // The order matters, since each step builds on the ones before. The eight steps use seven ids,
    // because the second one finds the file of the first and gets 1001 again with its old name.
    // Ids run on across projects, so p2 begins at 1004, while names and known files count per
    // project. A number for a taken name goes before the suffix, as in door(1).kdz, or to the end
    // if there is no dot, as in README(1).
    const std::vector<Step> steps = {
        {"new", "p1", CallbackBody("door.kdz", first, key1), {{"X-User-Id", "u-7"}}, 1001, false, "door.kdz"},
        {"same file again", "p1", CallbackBody("other name.kdz", first, key1), {}, 1001, true, "door.kdz"},
        {"other file, taken name", "p1", CallbackBody("door.kdz", second, key2), {}, 1002, false, "door(1).kdz"},
        {"third file, taken name", "p1", CallbackBody("door.kdz", third, key3), {}, 1003, false, "door(2).kdz"},
        {"same file in another project", "p2", CallbackBody("door.kdz", first, key1), {}, 1004, false, "door.kdz"},
        {"taken name in the other project", "p2", CallbackBody("door.kdz", plain, key4), {}, 1005, false, "door(1).kdz"},
        {"name without a dot", "p2", CallbackBody("README", second, key2), {}, 1006, false, "README"},
        {"taken name without a dot", "p2", CallbackBody("README", third, key3), {}, 1007, false, "README(1)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        HeaderList headers = kAuth;
        headers.insert(headers.end(), step.extraHeaders.begin(), step.extraHeaders.end());
        const HttpReply reply = Callback(step.project, step.body, headers);
        ASSERT_EQ(reply.status, 200);
        const QJsonObject envelope = JsonObject(reply.body);
        EXPECT_EQ(envelope.value("code").toString(), "success") << reply.body;
        const QJsonObject data = envelope.value("data").toObject();
        EXPECT_EQ(data.value("componentId").toDouble(), step.id);
        EXPECT_EQ(data.value("id").toDouble(), step.id);
        // Searches the raw text, because after parsing 1001 and 1001.0 are the same double. The
        // quote before "id" keeps "componentId" from matching.
        EXPECT_NE(reply.body.find("\"id\":" + std::to_string(static_cast<int>(step.id))), std::string::npos)
            << "ids are JSON integers: " << reply.body;
        EXPECT_EQ(data.value("exists").toBool(), step.exists);
        EXPECT_EQ(data.value("name").toString(), QString::fromUtf8(step.name));
    }

    const auto components = m_server.Components("p1");
    // Four callbacks went to p1, but the repeated file added no component. The list is in the
    // order of registration.
    ASSERT_EQ(components.size(), 3u);
    EXPECT_EQ(components[0].componentId, "1001");
    EXPECT_EQ(components[0].name, "door.kdz");
    EXPECT_EQ(components[0].md5.toStdString(), Md5Hex(first));
    EXPECT_EQ(components[0].objectKey.toStdString(), key1);
    EXPECT_EQ(components[0].categoryCode, "C01");
    // Comes from the X-User-Id header and not from the body; the second component was sent without
    // that header and has an empty user.
    EXPECT_EQ(components[0].userId, "u-7");
    EXPECT_EQ(components[0].fileSuffix, ".kdz");
    EXPECT_EQ(components[0].softwareName, "Builder");
    EXPECT_EQ(components[0].yilProjectAppVersion, "9");
    EXPECT_EQ(components[1].name, "door(1).kdz");
    EXPECT_EQ(components[1].userId, "");
    EXPECT_EQ(m_server.Components("p2").size(), 4u);
    // Asking for a project that has never been used gives an empty list.
    EXPECT_TRUE(m_server.Components("p3").empty());
}

TEST_F(PlatformTest, CallbackRejectsInvalidBodiesAndUnknownObjects)
{
    const std::string bytes = "registered bytes";
    const std::string key = Upload(Port(), bytes, "a.kdz");
    ASSERT_FALSE(key.empty());
    const QJsonObject valid = CallbackBody("a.kdz", bytes, key);
    // Both helpers change a copy of the valid body in one place, so a refusal can be put down to
    // that one member.
    auto without = [&valid](const char* name) {
        QJsonObject body = valid;
        body.remove(name);
        return QJsonDocument(body).toJson().toStdString();
    };
    auto with = [&valid](const char* name, const QJsonValue& value) {
        QJsonObject body = valid;
        body.insert(name, value);
        return QJsonDocument(body).toJson().toStdString();
    };
    // Missing, empty and wrongly typed members are invalid_request. A well-formed body is
    // object_not_found if its key is unknown, and also if the key exists but the md5 belongs to
    // other bytes, so a client cannot register an object under a hash that does not fit.
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"not JSON", "name=a.kdz", "invalid_request"},
        {"empty body", "", "invalid_request"},
        {"a JSON array", "[1,2]", "invalid_request"},
        {"no name", without("name"), "invalid_request"},
        {"no md5", without("md5"), "invalid_request"},
        {"no objectKey", without("objectKey"), "invalid_request"},
        {"empty name", with("name", ""), "invalid_request"},
        {"name is a number", with("name", 5), "invalid_request"},
        {"categoryCode is an object", with("categoryCode", QJsonObject()), "invalid_request"},
        {"unknown object key", with("objectKey", QString::fromStdString(key) + "x"), "object_not_found"},
        {"md5 of other bytes", with("md5", QString::fromStdString(Md5Hex("other"))), "object_not_found"},
    };
    for (const auto& [label, body, code] : cases) {
        SCOPED_TRACE(label);
        // Sent directly, as Callback takes a JSON object and could not send plain text, an array
        // or an empty body.
        const HttpReply reply = Request(Port(), "POST", "/structural/v2/project/p/suite/upload",
                                        {{"Authorization", "dev-token"}, {"Content-Type", "application/json"}}, body);
        EXPECT_EQ(reply.status, 200);
        const QJsonObject envelope = JsonObject(reply.body);
        EXPECT_EQ(envelope.value("code").toString(), QString::fromLatin1(code)) << reply.body;
        EXPECT_FALSE(envelope.value("message").toString().isEmpty());
        // Refusals keep the shape of a successful answer, so a client can read "data" without
        // first checking the code.
        EXPECT_TRUE(envelope.contains("data"));
    }
    // None of the refused bodies may have registered something on the way.
    EXPECT_TRUE(m_server.Components("p").empty());
    // The valid body is accepted, and an upper-case md5 names the same bytes.
    QJsonObject upper = valid;
    upper.insert("md5", QString::fromStdString(Md5Hex(bytes)).toUpper());
    EXPECT_EQ(JsonObject(Callback("p", upper).body).value("code").toString(), "success");
}

TEST_F(PlatformTest, UnknownPathsAndWrongMethodsAreRefused)
{
    // A known path with the wrong method gives 405, while the paths below match no route and give
    // 404. An empty project id or an extra segment is enough not to match.
    EXPECT_EQ(Request(Port(), "GET", "/structural/v2/project/p/suite/upload", kAuth).status, 405);
    EXPECT_EQ(Request(Port(), "POST", "/structural/project/p/suite/upload/uri?md5=x", kAuth).status, 405);
    for (const char* target : {"/structural/", "/structural/project//suite/upload/uri", "/structural/v2/project/p/suite",
                               "/structural/v2/project/p/suite/upload/extra", "/nothing"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Request(Port(), "GET", target, kAuth).status, 404);
    }
}

TEST(PlatformPersistenceTest, ComponentsAndTheirIdsSurviveARestart)
{
    kaduhoz::test::TempFiles files;
    const std::string bytes = "persisted component";
    std::string key;
    // Sends just the three members a registration needs, so this also shows that the category,
    // suffix and software fields may be left out.
    auto callback = [&](quint16 port, const std::string& name, const std::string& content, const std::string& objectKey) {
        const QJsonObject body{{"name", QString::fromStdString(name)},
                               {"md5", QString::fromStdString(Md5Hex(content))},
                               {"objectKey", QString::fromStdString(objectKey)}};
        return JsonObject(Request(port, "POST", "/structural/v2/project/p/suite/upload", kAuth,
                                  QJsonDocument(body).toJson().toStdString())
                              .body)
            .value("data")
            .toObject();
    };
    {
        // The block ends the first server before the second one opens the same data dir.
        DevServer first(TestOptions(files.Root()));
        ASSERT_TRUE(first.Start());
        key = Upload(first.Port(), bytes, "c.kdz");
        EXPECT_EQ(callback(first.Port(), "c.kdz", bytes, key).value("id").toDouble(), 1001);
    }
    DevServer second(TestOptions(files.Root()));
    ASSERT_TRUE(second.Start());
    ASSERT_EQ(second.Components("p").size(), 1u);
    EXPECT_EQ(second.Components("p")[0].name, "c.kdz");
    // The name "x.kdz" has no effect here: project and md5 are already known from the journal, so
    // the old component comes back with its id.
    const QJsonObject again = callback(second.Port(), "x.kdz", bytes, key);
    EXPECT_EQ(again.value("id").toDouble(), 1001);
    EXPECT_TRUE(again.value("exists").toBool());
    const std::string other = "another";
    const std::string otherKey = Upload(second.Port(), other, "c.kdz");
    const QJsonObject renamed = callback(second.Port(), "c.kdz", other, otherKey);
    // The id after 1001 shows that the counter was restored; the new name shows the same for the
    // names in use.
    EXPECT_EQ(renamed.value("id").toDouble(), 1002);
    EXPECT_EQ(renamed.value("name").toString(), "c(1).kdz");
}

TEST(PlatformPersistenceTest, CopiesTakeTheFirstFreeNameAlsoAfterARestart)
{
    kaduhoz::test::TempFiles files;
    // Each step registers new bytes under a name in one project; a server
    // restart (same data dir) comes before the steps marked so.
    struct Step {
        const char* name;
        bool restartFirst;
        const char* registeredAs;
    };
    // "door.kdz" takes the lowest free number: (1) although (2) is already used, then (3), as (1)
    // and (2) are taken. A name that ends in a number is not counted up: a second "door(1).kdz"
    // becomes "door(1)(1).kdz". After the restart (4) is next; "door(5).kdz" is then registered as
    // such, so the following copy skips to (6), and after the second restart to (7).
    const std::vector<Step> steps = {
        {"door.kdz", false, "door.kdz"},       {"door(2).kdz", false, "door(2).kdz"},
        {"door.kdz", false, "door(1).kdz"},    {"door.kdz", false, "door(3).kdz"},
        {"door(1).kdz", false, "door(1)(1).kdz"}, {"door.kdz", true, "door(4).kdz"},
        {"door(5).kdz", false, "door(5).kdz"}, {"door.kdz", false, "door(6).kdz"},
        {"door.kdz", true, "door(7).kdz"},
    };
    auto server = std::make_unique<DevServer>(TestOptions(files.Root()));
    ASSERT_TRUE(server->Start());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name + std::string(" at step ") + std::to_string(i));
        if (steps[i].restartFirst) {
            // Needed before the assignment, which would otherwise build the new server while the
            // old one still holds the data dir.
            server.reset();
            server = std::make_unique<DevServer>(TestOptions(files.Root()));
            ASSERT_TRUE(server->Start());
        }
        // Different bytes in every step. With an md5 the project already knows, the server would
        // return the existing component and give out no new name.
        const std::string bytes = "bytes of step " + std::to_string(i);
        // The upload name is the same in all steps and plays no part in the result; the name in
        // the callback body counts.
        const std::string key = Upload(server->Port(), bytes, "f.kdz");
        ASSERT_FALSE(key.empty());
        const QJsonObject body{{"name", steps[i].name},
                               {"md5", QString::fromStdString(Md5Hex(bytes))},
                               {"objectKey", QString::fromStdString(key)}};
        const QJsonObject data = JsonObject(Request(server->Port(), "POST", "/structural/v2/project/p/suite/upload",
                                                    kAuth, QJsonDocument(body).toJson().toStdString())
                                                .body)
                                     .value("data")
                                     .toObject();
        EXPECT_EQ(data.value("name").toString(), QString::fromLatin1(steps[i].registeredAs));
        EXPECT_FALSE(data.value("exists").toBool());
        // Every step registers a new component, so step i gets 1001 + i. The last step, with i =
        // 8, gets 1009 after two restarts.
        EXPECT_EQ(data.value("id").toDouble(), 1001.0 + static_cast<double>(i));
    }
    EXPECT_EQ(server->Components("p").size(), steps.size());
}

}  // namespace
}  // namespace kaduhoz::devserver::test
