#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUrl>

#include <cstdlib>
#include <string>
#include <vector>

namespace kaduhoz::devserver::test {
namespace {

using namespace std::string_literals;

// Holds the boundary text, but never as a delimiter line.
const std::string kBinaryFile = "\x00\x01\r\n--9431149156168-\r\n--9431149156168x\xff\xfe\r\r\n\n\x00payload"s;

class StoreAndStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(m_server.Start(&error)) << error.toStdString();
    }

    quint16 Port() const { return m_server.Port(); }

    kaduhoz::test::TempFiles m_files;
    DevServer m_server{TestOptions(m_files.Root() + "/data")};
};

TEST_F(StoreAndStorageTest, ReportsItsPortAndUrls)
{
    ASSERT_NE(Port(), 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(Port());
    EXPECT_EQ(m_server.BaseUrl(), base);
    EXPECT_EQ(m_server.StoreUrl(), base + "/store");
    EXPECT_EQ(m_server.StorageUrl(), base + "/storage/components");
    EXPECT_EQ(m_server.PlatformUrl(), base);
    EXPECT_EQ(QDir(m_server.DataDir()), QDir(m_files.Root() + "/data"));

    const HttpReply reply = Request(Port(), "GET", "/store/objects?md5=" + Md5Hex("x"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
}

TEST_F(StoreAndStorageTest, UploadRoundTripStoresTheExactBytesAndTheLookupFindsThem)
{
    const std::string md5 = Md5Hex(kBinaryFile);
    const HttpReply before = Request(Port(), "GET", "/store/objects?md5=" + md5);
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(JsonObject(before.body), (QJsonObject{{"md5", QString::fromStdString(md5)}, {"objectKey", ""}}));

    const StorePolicy policy = FetchStorePolicy(Port(), md5, "a.bin");
    ASSERT_EQ(policy.reply.status, 200) << policy.reply.body;
    EXPECT_EQ(policy.host, m_server.StorageUrl().toStdString());
    std::vector<std::string> names;
    for (const auto& field : policy.fields) {
        names.push_back(field.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"key", "policy", "x-amz-algorithm", "x-amz-credential", "x-amz-date",
                                               "x-amz-signature", "success_action_status"}));
    EXPECT_EQ(policy.fields[0].second, policy.objectKey);
    EXPECT_EQ(policy.fields[6].second, "200");

    m_server.ClearRequests();
    const std::string form = BuildForm(policy.fields, {{"a.bin", kBinaryFile}});
    const HttpReply post = PostForm(Port(), "/storage/components", form);
    ASSERT_TRUE(post.ok) << post.error;
    EXPECT_EQ(post.status, 200) << post.body;
    EXPECT_EQ(post.Header("ETag"), "\"" + md5 + "\"");
    EXPECT_EQ(post.body, "");

    EXPECT_EQ(m_server.ObjectCount(), 1);
    EXPECT_EQ(m_server.ObjectBytes(QString::fromStdString(policy.objectKey)), QByteArray::fromStdString(kBinaryFile));
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(md5)).toStdString(), policy.objectKey);
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(md5).toUpper()).toStdString(), policy.objectKey);

    const HttpReply after = Request(Port(), "GET", "/store/objects?md5=" + md5);
    EXPECT_EQ(JsonObject(after.body).value("objectKey").toString().toStdString(), policy.objectKey);

    const std::vector<RecordedRequest> recorded = m_server.Requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].method, "GET");
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/storage/components");
    EXPECT_EQ(recorded[0].body, form);
    EXPECT_EQ(recorded[0].bodyLength, form.size());
    EXPECT_EQ(recorded[0].Header("content-type"), FormContentType());
}

TEST_F(StoreAndStorageTest, PolicyIsSignedWithSignatureV4AndExpiresInAnHour)
{
    const std::string md5 = Md5Hex("doc");
    const StorePolicy policy = FetchStorePolicy(Port(), md5, "%E6%9E%84%E4%BB%B6.kdz");
    ASSERT_EQ(policy.fields.size(), 7u);
    const QRegularExpression keyPattern(QStringLiteral(
        "^%1/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/构件\\.kdz$").arg(QString::fromStdString(md5)));
    EXPECT_TRUE(keyPattern.match(QString::fromStdString(policy.objectKey)).hasMatch()) << policy.objectKey;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::string amzDate = FieldValue(policy.fields, "x-amz-date");
    const QDateTime signedAt = QDateTime::fromString(QString::fromStdString(amzDate), "yyyyMMdd'T'HHmmss'Z'");
    ASSERT_TRUE(signedAt.isValid()) << amzDate;
    EXPECT_LE(std::abs(QDateTime(signedAt.date(), signedAt.time(), Qt::UTC).secsTo(now)), 60);
    const std::string credential = std::string(kAccessKey) + "/" + amzDate.substr(0, 8) + "/us-east-1/s3/aws4_request";
    EXPECT_EQ(FieldValue(policy.fields, "x-amz-algorithm"), "AWS4-HMAC-SHA256");
    EXPECT_EQ(FieldValue(policy.fields, "x-amz-credential"), credential);

    const QByteArray base64 = QByteArray::fromStdString(FieldValue(policy.fields, "policy"));
    const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromBase64(base64)).object();
    const QJsonArray conditions{
        QJsonObject{{"bucket", "components"}},
        QJsonArray{"eq", "$key", QString::fromStdString(policy.objectKey)},
        QJsonObject{{"success_action_status", "200"}},
        QJsonArray{"content-length-range", 0, 5368709120.0},
        QJsonObject{{"x-amz-algorithm", "AWS4-HMAC-SHA256"}},
        QJsonObject{{"x-amz-credential", QString::fromStdString(credential)}},
        QJsonObject{{"x-amz-date", QString::fromStdString(amzDate)}}};
    EXPECT_EQ(document.value("conditions").toArray(), conditions);
    const QDateTime expiration = QDateTime::fromString(document.value("expiration").toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(expiration.isValid());
    const qint64 secondsAhead = now.secsTo(expiration);
    EXPECT_GT(secondsAhead, 3000);
    EXPECT_LE(secondsAhead, 3600);

    // The signing key chain over the base64 text, computed here step by step.
    auto hmac = [](const QByteArray& key, const QByteArray& text) {
        return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
    };
    QByteArray key = hmac(QByteArray("AWS4") + kSecret, QByteArray::fromStdString(amzDate.substr(0, 8)));
    key = hmac(hmac(hmac(key, "us-east-1"), "s3"), "aws4_request");
    EXPECT_EQ(FieldValue(policy.fields, "x-amz-signature"), hmac(key, base64).toHex().toStdString());
}

TEST_F(StoreAndStorageTest, ObjectKeyNeverCarriesAPathAndTheFileIsNamedByAHash)
{
    struct NameCase {
        std::string encoded;
        QString lastSegment;
    };
    const std::vector<NameCase> cases = {
        {"..%2F..%2Fetc%2Fpasswd", "____etc_passwd"},
        {"..%5C..%5Cboot.ini", "____boot.ini"},
        {"a%01b%0Ac%7F.txt", "a_b_c_.txt"},
        {"..", "_"},
        {"....", "__"},
        {"%2F", "_"},
        {"plain%20name.txt", "plain name.txt"},
    };
    const std::string bytes = "path test";
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.encoded);
        const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), c.encoded);
        ASSERT_EQ(policy.reply.status, 200) << policy.reply.body;
        const QStringList segments = QString::fromStdString(policy.objectKey).split('/');
        ASSERT_EQ(segments.size(), 3);
        EXPECT_EQ(segments[2], c.lastSegment);
        EXPECT_FALSE(segments[2].contains(".."));
        ASSERT_EQ(PostForm(Port(), "/storage/components", BuildForm(policy.fields, {{"f", bytes}})).status, 200);
    }
    // Nothing under the data dir is named after a key.
    QDirIterator it(m_server.DataDir(), QDir::Files, QDirIterator::Subdirectories);
    int objectFiles = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith("devserver-journal.jsonl")) {
            continue;
        }
        ++objectFiles;
        EXPECT_TRUE(QRegularExpression("/objects/[0-9a-f]{64}$").match(path).hasMatch()) << path.toStdString();
    }
    EXPECT_EQ(objectFiles, static_cast<int>(cases.size()));
    EXPECT_FALSE(QFile::exists(m_files.Root() + "/etc/passwd"));
}

TEST_F(StoreAndStorageTest, StoreRoutesRejectBadQueries)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"/store/objects", 400},
        {"/store/objects?md5=", 400},
        {"/store/objects?md5=xyz", 400},
        {"/store/policy?name=a.txt", 400},
        {"/store/policy?md5=" + Md5Hex("a"), 400},
        {"/store/policy?md5=" + Md5Hex("a") + "0&name=a", 400},
        {"/store/nothing", 404},
        {"/elsewhere", 404},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        const HttpReply reply = Request(Port(), "GET", target);
        EXPECT_EQ(reply.status, status);
        EXPECT_FALSE(JsonObject(reply.body).value("error").toString().isEmpty()) << reply.body;
    }
    EXPECT_EQ(Request(Port(), "POST", "/store/objects?md5=" + Md5Hex("a")).status, 405);
}

TEST(StorageStatusTest, AnswersTheStatusTheFormAsksFor)
{
    kaduhoz::test::TempFiles files;
    DevServerOptions options = TestOptions(files.Root());
    options.successActionStatus200 = false;
    DevServer server(options);
    ASSERT_TRUE(server.Start());

    const std::string bytes = "status test";
    const std::string md5 = Md5Hex(bytes);
    const StorePolicy policy = FetchStorePolicy(server.Port(), md5, "s.txt");
    ASSERT_EQ(policy.fields.size(), 6u) << "no success_action_status when the option is off";
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromBase64(QByteArray::fromStdString(policy.fields[1].second)))
                  .toJson()
                  .contains("success_action_status"),
              false);

    // A form that asks for a status is one whose policy allows it.
    auto withStatus = [&policy](const char* status) {
        return status ? SignedForm(kSecret, "components", policy.objectKey, 600,
                                   {QJsonObject{{"success_action_status", status}}},
                                   {{"success_action_status", status}})
                      : policy.fields;
    };
    const HttpReply none = PostForm(server.Port(), "/storage/components", BuildForm(withStatus(nullptr), {{"s", bytes}}));
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.Header("ETag"), "\"" + md5 + "\"");
    EXPECT_EQ(none.body, "");

    const HttpReply created = PostForm(server.Port(), "/storage/components", BuildForm(withStatus("201"), {{"s", bytes}}));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.Header("ETag"), "\"" + md5 + "\"");
    EXPECT_NE(created.body.find("<PostResponse>"), std::string::npos);
    EXPECT_NE(created.body.find("<Key>" + policy.objectKey + "</Key>"), std::string::npos);

    const HttpReply ok = PostForm(server.Port(), "/storage/components", BuildForm(withStatus("200"), {{"s", bytes}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(server.ObjectCount(), 1);
}

TEST_F(StoreAndStorageTest, RejectsEveryFlawedUploadAndStoresNothing)
{
    const std::string bytes = "rejected";
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "r.txt");
    ASSERT_EQ(policy.fields.size(), 7u);
    const std::string key = policy.objectKey;
    const std::string signature = FieldValue(policy.fields, "x-amz-signature");
    const QJsonObject status200{{"success_action_status", "200"}};
    const FormFields statusField = {{"success_action_status", "200"}};
    auto signedForm = [&](const std::string& secret, const std::string& bucket, const std::string& forKey,
                          int seconds, QJsonArray conditions = {}, FormFields extra = {},
                          const std::string& accessKey = kAccessKey) {
        conditions.prepend(status200);
        extra.insert(extra.begin(), statusField.begin(), statusField.end());
        return SignedForm(secret, bucket, forKey, seconds, conditions, extra, accessKey);
    };
    // The issued fields with one value replaced, or one field left out (value nullptr).
    auto changed = [&policy](const std::string& name, const char* value) {
        FormFields fields;
        for (const auto& field : policy.fields) {
            if (field.first != name) {
                fields.push_back(field);
            } else if (value) {
                fields.emplace_back(name, value);
            }
        }
        return fields;
    };
    std::string badSignature = signature;
    badSignature[0] = badSignature[0] == 'a' ? 'b' : 'a';
    std::string otherPolicy = FieldValue(policy.fields, "policy");
    otherPolicy[10] = otherPolicy[10] == 'A' ? 'B' : 'A';

    struct RejectCase {
        const char* label;
        std::string path;
        std::string contentType;
        std::string body;
        int status;
        const char* code;
    };
    const std::string type = FormContentType();
    const std::string file = "--9431149156168\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.txt\"\r\n\r\n"
        + bytes + "\r\n";
    auto field = [](const std::string& name, const std::string& value) {
        return "--9431149156168\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string close = "--9431149156168--";
    auto form = [&field](const FormFields& fields) {
        std::string text;
        for (const auto& [name, value] : fields) {
            text += field(name, value);
        }
        return text;
    };
    const std::string good = form(policy.fields);
    const std::string path = "/storage/components";
    const std::vector<RejectCase> cases = {
        {"key after file", path, type, form(changed("key", nullptr)) + file + field("key", key) + close, 400,
         "InvalidArgument"},
        {"no key", path, type, form(changed("key", nullptr)) + file + close, 400, "InvalidArgument"},
        {"bad signature", path, type, form(changed("x-amz-signature", badSignature.c_str())) + file + close, 403,
         "SignatureDoesNotMatch"},
        {"policy changed after signing", path, type, form(changed("policy", otherPolicy.c_str())) + file + close, 403,
         "SignatureDoesNotMatch"},
        {"signed with another secret", path, type, form(signedForm("not-the-secret", "components", key, 3600)) + file + close,
         403, "SignatureDoesNotMatch"},
        {"unknown access key", path, type,
         form(signedForm(kSecret, "components", key, 3600, {}, {}, "someone-else")) + file + close, 403,
         "InvalidAccessKeyId"},
        {"expired policy", path, type, form(signedForm(kSecret, "components", key, -60)) + file + close, 403,
         "AccessDenied"},
        {"policy for another key", path, type,
         field("key", key) + form(signedForm(kSecret, "components", key + "-other", 3600)).substr(
                                 field("key", key + "-other").size()) + file + close, 403,
         "AccessDenied"},
        {"policy for another bucket", path, type, form(signedForm(kSecret, "elsewhere", key, 3600)) + file + close, 403,
         "AccessDenied"},
        {"form key differs from the signed one", path, type, form(changed("key", (key + "x").c_str())) + file + close,
         403, "AccessDenied"},
        {"field no condition covers", path, type,
         form(signedForm(kSecret, "components", key, 3600, {}, {{"x-amz-meta-note", "n"}})) + file + close, 403,
         "AccessDenied"},
        {"condition on a field not sent", path, type,
         form(signedForm(kSecret, "components", key, 3600, {QJsonObject{{"x-amz-meta-note", "n"}}})) + file + close,
         403, "AccessDenied"},
        {"file over the size range", path, type,
         form(signedForm(kSecret, "components", key, 3600, {QJsonArray{"content-length-range", 0, 7}})) + file + close,
         400, "EntityTooLarge"},
        {"file under the size range", path, type,
         form(signedForm(kSecret, "components", key, 3600, {QJsonArray{"content-length-range", 9, 100}})) + file
             + close,
         400, "EntityTooSmall"},
        {"wrong algorithm", path, type, form(changed("x-amz-algorithm", "AWS4-HMAC-SHA1")) + file + close, 400,
         "InvalidArgument"},
        {"no policy", path, type, form(changed("policy", nullptr)) + file + close, 400, "InvalidArgument"},
        {"no signature", path, type, form(changed("x-amz-signature", nullptr)) + file + close, 400, "InvalidArgument"},
        {"no file", path, type, good + close, 400, "InvalidArgument"},
        {"two files", path, type, good + file + file + close, 400, "InvalidArgument"},
        {"file part under another name", path, type,
         good + "--9431149156168\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"r.txt\"\r\n\r\nx\r\n"
             + close,
         400, "InvalidArgument"},
        {"truncated body", path, type, good + file + "--94311491", 400, "MalformedPOSTRequest"},
        {"not multipart", path, "application/octet-stream", good + file + close, 400, "MalformedPOSTRequest"},
        {"boundary differs", path, FormContentType("other"), good + file + close, 400, "MalformedPOSTRequest"},
        {"unknown bucket", "/storage/elsewhere", type, good + file + close, 404, "NoSuchBucket"},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.label);
        const HttpReply reply = Request(Port(), "POST", c.path, {{"Content-Type", c.contentType}}, c.body);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_NE(reply.body.find("<Code>"s + c.code + "</Code>"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.Header("ETag"), "");
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
        EXPECT_EQ(reply.body.find(signature), std::string::npos);
    }
    EXPECT_EQ(m_server.ObjectCount(), 0);
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))), "");

    // The same fields in the right order are accepted, also with fields the
    // signature leaves out by rule: the cases failed for their flaw alone.
    const std::string ignored = field("x-ignore-note", "free text");
    EXPECT_EQ(Request(Port(), "POST", path, {{"Content-Type", type}}, good + ignored + file + close).status, 200);
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))).toStdString(), key);
}

TEST_F(StoreAndStorageTest, ServesKeepAliveRequestsOnOneConnection)
{
    HttpConnection connection(Port());
    ASSERT_TRUE(connection.IsOpen());
    const std::string bytes = "keep-alive";
    const HttpReply lookup = connection.Send("GET", "/store/objects?md5=" + Md5Hex(bytes));
    ASSERT_EQ(lookup.status, 200);
    const HttpReply policyReply = connection.Send("GET", "/store/policy?md5=" + Md5Hex(bytes) + "&name=k.txt");
    ASSERT_EQ(policyReply.status, 200);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const QJsonValue& value : JsonObject(policyReply.body).value("formParameters").toArray()) {
        fields.emplace_back(value["name"].toString().toStdString(), value["value"].toString().toStdString());
    }
    const HttpReply post = connection.Send("POST", "/storage/components", {{"Content-Type", FormContentType()}},
                                           BuildForm(fields, {{"k.txt", bytes}}));
    EXPECT_EQ(post.status, 200) << post.body;
    const HttpReply again = connection.Send("GET", "/store/objects?md5=" + Md5Hex(bytes));
    EXPECT_FALSE(JsonObject(again.body).value("objectKey").toString().isEmpty());
}

TEST_F(StoreAndStorageTest, AnswersExpect100ContinueBeforeTheBodyIsSent)
{
    const std::string bytes(200000, 'c');
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "c.bin");
    const std::string form = BuildForm(policy.fields, {{"c.bin", bytes}});

    HttpConnection connection(Port());
    ASSERT_TRUE(connection.WriteRaw("POST /storage/components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    + FormContentType() + "\r\nContent-Length: " + std::to_string(form.size())
                                    + "\r\nExpect: 100-continue\r\n\r\n"));
    const HttpReply interim = connection.ReadResponse();
    ASSERT_TRUE(interim.ok) << interim.error;
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(connection.WriteRaw(form));
    const HttpReply final = connection.ReadResponse();
    EXPECT_EQ(final.status, 200) << final.body;
    EXPECT_EQ(m_server.ObjectBytes(QString::fromStdString(policy.objectKey)).size(), static_cast<int>(bytes.size()));
}

TEST_F(StoreAndStorageTest, AcceptsAChunkedUpload)
{
    const std::string bytes = "chunked upload bytes";
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "c.bin");
    const std::string form = BuildForm(policy.fields, {{"c.bin", bytes}});
    const std::size_t half = form.size() / 2;
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    HttpConnection connection(Port());
    ASSERT_TRUE(connection.WriteRaw("POST /storage/components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    + FormContentType() + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    + chunk(form.substr(0, half)) + chunk(form.substr(half)) + "0\r\n\r\n"));
    const HttpReply reply = connection.ReadResponse();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(m_server.ObjectBytes(QString::fromStdString(policy.objectKey)), QByteArray::fromStdString(bytes));
}

// The fields of an issued policy with `name` renamed (first match, exact case).
FormFields Renamed(FormFields fields, const std::string& name, const std::string& to)
{
    for (auto& field : fields) {
        if (field.first == name) {
            field.first = to;
            break;
        }
    }
    return fields;
}

TEST_F(StoreAndStorageTest, AFieldNamedTwiceInAnyCaseIsRefusedAndNoObjectChanges)
{
    const std::string victimBytes = "the victim's bytes";
    const std::string victimKey = Upload(Port(), victimBytes, "victim.kdc");
    ASSERT_FALSE(victimKey.empty());

    const std::string bytes = "the attacker's bytes";
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "a.kdc");
    ASSERT_FALSE(policy.fields.empty());
    auto with = [](FormFields fields, const std::string& name, const std::string& value) {
        fields.emplace_back(name, value);
        return fields;
    };
    struct Case {
        const char* label;
        FormFields fields;
    };
    const std::vector<Case> cases = {
        {"KEY signed, then key of another object", with(Renamed(policy.fields, "key", "KEY"), "key", victimKey)},
        {"key signed, then Key of another object", with(policy.fields, "Key", victimKey)},
        {"the same key twice", with(policy.fields, "key", policy.objectKey)},
        {"success_action_status signed, then another in capitals",
         with(policy.fields, "SUCCESS_ACTION_STATUS", "201")},
        {"a signed x-amz-date repeated", with(policy.fields, "X-Amz-Date", FieldValue(policy.fields, "x-amz-date"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HttpReply reply = PostForm(Port(), "/storage/components", BuildForm(c.fields, {{"a.kdc", bytes}}));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_NE(reply.body.find("<Code>InvalidArgument</Code>"), std::string::npos) << reply.body;
        EXPECT_EQ(m_server.ObjectBytes(QString::fromStdString(victimKey)), QByteArray::fromStdString(victimBytes));
        EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))), "");
    }
    EXPECT_EQ(m_server.ObjectCount(), 1);

    // Case alone does not count: names in capitals, each sent once, are the
    // fields the policy signed, and the object goes under the signed key.
    FormFields capitals = Renamed(Renamed(policy.fields, "key", "KEY"), "success_action_status", "Success_Action_Status");
    const HttpReply stored = PostForm(Port(), "/storage/components", BuildForm(capitals, {{"a.kdc", bytes}}));
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(m_server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))).toStdString(), policy.objectKey);
    EXPECT_EQ(m_server.ObjectBytes(QString::fromStdString(victimKey)), QByteArray::fromStdString(victimBytes));
}

TEST_F(StoreAndStorageTest, PartHeadersAndPartsCountAgainstTheFormBudget)
{
    const std::string bytes = "budget";
    const StorePolicy policy = FetchStorePolicy(Port(), Md5Hex(bytes), "b.kdc");
    const std::string close = "--9431149156168--";
    const std::string good = BuildForm(policy.fields, {{"b.kdc", bytes}});
    const std::string fields = good.substr(0, good.find("--9431149156168\r\nContent-Disposition: form-data; name=\"file\""));
    // Parts the storage ignores (after the file), each small in value and
    // large or many in headers: the value budget alone would let them all in.
    auto ignoredParts = [](int count, std::size_t headerBytes) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "--9431149156168\r\nContent-Disposition: form-data; name=\"x-ignore-" + std::to_string(i)
                + "\"\r\nX-Padding: " + std::string(headerBytes, 'h') + "\r\n\r\nv\r\n";
        }
        return text;
    };
    const std::string file = "--9431149156168\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.kdc\"\r\n\r\n"
        + bytes + "\r\n";
    struct Case {
        const char* label;
        int count;
        std::size_t headerBytes;
    };
    for (const Case& c : {Case{"a few parts with 60 KB header lines", 40, 60 * 1024},
                          Case{"many parts with short headers", 20000, 0}}) {
        SCOPED_TRACE(c.label);
        const HttpReply reply =
            PostForm(Port(), "/storage/components", fields + file + ignoredParts(c.count, c.headerBytes) + close);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_NE(reply.body.find("<Code>MalformedPOSTRequest</Code>"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(m_server.ObjectCount(), 0);
    // Parts the budget holds are fine.
    EXPECT_EQ(PostForm(Port(), "/storage/components", fields + file + ignoredParts(3, 1024) + close).status, 200);
}

TEST_F(StoreAndStorageTest, RecordsLongBodiesCutToTheirFirstMebibyte)
{
    Faults faults;
    faults.storageStatus = 500;  // answer without storing; the body is still read
    m_server.SetFaults(faults);
    std::string body(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) {
        body[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    const HttpReply reply = Request(Port(), "POST", "/storage/components", {{"Content-Type", FormContentType()}}, body);
    EXPECT_EQ(reply.status, 500);
    const auto recorded = m_server.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].bodyLength, body.size());
    EXPECT_EQ(recorded[0].body, body.substr(0, 1024 * 1024));
}

TEST(RecordingBudgetTest, RecordedBodiesTogetherStayWithinTheirBudget)
{
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* label;
        bool record;
        std::uint64_t budget;
        std::size_t bodiesKept;  // the newest storage bodies whose head is still there
    };
    for (const Case& c : {Case{"two and a half mebibytes", true, 5 * kMiB / 2, 2}, Case{"half a mebibyte", true, kMiB / 2, 1},
                          Case{"no bodies", true, 0, 0}, Case{"recording off", false, 64 * kMiB, 0}}) {
        SCOPED_TRACE(c.label);
        kaduhoz::test::TempFiles files;
        DevServerOptions options = TestOptions(files.Root());
        options.recordRequests = c.record;
        options.recordedBodyBytes = c.budget;
        DevServer server(options);
        ASSERT_TRUE(server.Start());
        std::vector<std::string> forms;
        for (int i = 0; i < 5; ++i) {
            const std::string bytes(1200 * 1024, static_cast<char>('a' + i));
            const StorePolicy policy = FetchStorePolicy(server.Port(), Md5Hex(bytes), "f.bin");
            forms.push_back(BuildForm(policy.fields, {{"f.bin", bytes}}));
            ASSERT_EQ(PostForm(server.Port(), "/storage/components", forms.back()).status, 200);
        }
        const auto recorded = server.Requests();
        if (!c.record) {
            EXPECT_TRUE(recorded.empty());
            EXPECT_EQ(server.ObjectCount(), 5) << "served as usual";
            continue;
        }
        ASSERT_EQ(recorded.size(), 10u);  // a policy and a form each
        std::uint64_t kept = 0;
        std::vector<std::size_t> posts;
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            kept += recorded[i].body.size();
            if (recorded[i].method == "POST") {
                posts.push_back(i);
                EXPECT_EQ(recorded[i].bodyLength, forms[posts.size() - 1].size()) << "the length stays";
            }
        }
        EXPECT_LE(kept, c.budget);
        ASSERT_EQ(posts.size(), 5u);
        for (std::size_t n = 0; n < posts.size(); ++n) {
            SCOPED_TRACE(n);
            const std::string& body = recorded[posts[n]].body;
            if (n + c.bodiesKept >= posts.size()) {
                const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(c.budget, kMiB));
                EXPECT_EQ(body, forms[n].substr(0, head)) << "the newest are kept";
            } else {
                EXPECT_TRUE(body.empty()) << "the oldest go first";
            }
        }
    }
}

TEST(StoragePersistenceTest, ASecondServerOnTheSameDataDirKnowsTheObjects)
{
    kaduhoz::test::TempFiles files;
    const std::string bytes = "persisted\r\n\x00bytes"s;
    std::string key;
    {
        DevServer first(TestOptions(files.Root()));
        ASSERT_TRUE(first.Start());
        key = Upload(first.Port(), bytes, "p.bin");
        ASSERT_FALSE(key.empty());
    }
    DevServer second(TestOptions(files.Root()));
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.ObjectCount(), 1);
    EXPECT_EQ(second.ObjectKeyForMd5(QString::fromStdString(Md5Hex(bytes))).toStdString(), key);
    EXPECT_EQ(second.ObjectBytes(QString::fromStdString(key)), QByteArray::fromStdString(bytes));
    const HttpReply lookup = Request(second.Port(), "GET", "/store/objects?md5=" + Md5Hex(bytes));
    EXPECT_EQ(JsonObject(lookup.body).value("objectKey").toString().toStdString(), key);
}

TEST(StoragePersistenceTest, KeepsTheLatestBytesOfAKeyAndSurvivesARecordCutShort)
{
    kaduhoz::test::TempFiles files;
    const std::string first = "first bytes", second = "second bytes";
    std::string key;
    {
        DevServer server(TestOptions(files.Root()));
        ASSERT_TRUE(server.Start());
        const StorePolicy policy = FetchStorePolicy(server.Port(), Md5Hex(first), "k.bin");
        key = policy.objectKey;
        ASSERT_EQ(PostForm(server.Port(), "/storage/components", BuildForm(policy.fields, {{"k", first}})).status, 200);
        // The same signed key again, with other bytes: the key now holds those.
        ASSERT_EQ(PostForm(server.Port(), "/storage/components", BuildForm(policy.fields, {{"k", second}})).status, 200);
        EXPECT_EQ(server.ObjectCount(), 1);
        EXPECT_EQ(server.ObjectKeyForMd5(QString::fromStdString(Md5Hex(first))), "");
    }
    QFile journal(files.Root() + "/devserver-journal.jsonl");
    ASSERT_TRUE(journal.open(QIODevice::Append));
    journal.write("{\"type\":\"obj");  // a server killed in the middle of a write
    journal.close();

    DevServer again(TestOptions(files.Root()));
    QString error;
    ASSERT_TRUE(again.Start(&error)) << error.toStdString();
    EXPECT_EQ(again.ObjectCount(), 1);
    EXPECT_EQ(again.ObjectBytes(QString::fromStdString(key)), QByteArray::fromStdString(second));
    EXPECT_EQ(again.ObjectKeyForMd5(QString::fromStdString(Md5Hex(second))).toStdString(), key);
    EXPECT_EQ(again.ObjectKeyForMd5(QString::fromStdString(Md5Hex(first))), "");
}

TEST(StoragePersistenceTest, RefusesToStartOnADamagedIndex)
{
    kaduhoz::test::TempFiles files;
    files.Write("devserver-journal.jsonl", "{\"type\":\"object\",\"key\":\"k\"}\n{ not json\n{\"type\":\"component\",\"id\":1001}\n");
    DevServer server(TestOptions(files.Root()));
    QString error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_TRUE(error.contains("damaged")) << error.toStdString();
    EXPECT_EQ(server.Port(), 0);
}

TEST(StorageLifecycleTest, OwnsATemporaryDataDirWhenGivenNone)
{
    QString dataDir;
    {
        DevServer server(TestOptions());
        ASSERT_TRUE(server.Start());
        dataDir = server.DataDir();
        ASSERT_FALSE(dataDir.isEmpty());
        EXPECT_TRUE(QDir(dataDir).exists());
        EXPECT_FALSE(Upload(server.Port(), "temp", "t.txt").empty());
        server.Stop();
        EXPECT_EQ(server.Port(), 0);
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(server.ObjectCount(), 1) << "a restart keeps its own data dir";
    }
    EXPECT_FALSE(QDir(dataDir).exists());
}

TEST(StorageLifecycleTest, ReportsAPortItCannotTake)
{
    DevServer first(TestOptions());
    ASSERT_TRUE(first.Start());
    DevServerOptions options = TestOptions();
    options.port = first.Port();
    DevServer second(options);
    QString error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_TRUE(error.contains(QString::number(first.Port()))) << error.toStdString();
}

}  // namespace
}  // namespace kaduhoz::devserver::test
