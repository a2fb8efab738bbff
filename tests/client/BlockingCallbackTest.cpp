// Before cpprest, whose U() macro clashes with gtest's template parameters.
#include <gtest/gtest.h>

#include "DevServerFixture.h"

#include <HostServices/ComponentCommonUtils.h>
#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadClient/UploadClient.h>

#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>

#include <memory>

using namespace kaduhoz;
using Level = IHozLogger::Level;

namespace {

class BlockingFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(m_dev.Start(&error)) << error.toStdString();
        m_dev.ConfigureHost(L"user-7");
    }

    devserver::DevServer& Server() { return m_dev.Server(); }

    devserver::RecordedRequest LastRequest()
    {
        const std::vector<devserver::RecordedRequest> requests = Server().Requests();
        if (requests.empty())
        {
            ADD_FAILURE() << "no request";
            return {};
        }
        return requests.back();
    }

    // The named header as received, or nothing when it was not sent.
    static const std::string* FindHeader(const devserver::RecordedRequest& request, const std::string& name)
    {
        for (const auto& header : request.headers)
            if (QString::fromStdString(header.first).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
                return &header.second;
        return nullptr;
    }

    void AnswerRaw(const std::string& body, int status = 0)
    {
        devserver::Faults faults;
        faults.platformRawBody = body;
        faults.platformStatus = status;
        Server().SetFaults(faults);
    }

    test::DevServerFixture m_dev;
};

} // namespace

TEST_F(BlockingFixture, AcceptedExchangeGivesRecordAndSendsPathBodyAndIdentity)
{
    QString error;
    const QString objectKey = m_dev.StoreObject("blocking bytes", QStringLiteral("Door.kdc"), &error);
    ASSERT_FALSE(objectKey.isEmpty()) << error.toStdString();
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-9";
    entity.categoryCode = L"door";
    entity.name = L"Door.kdc";
    entity.md5 = test::DevServerFixture::Md5Of("blocking bytes").toStdWString();
    entity.objectKey = objectKey.toStdWString();

    const QByteArray body = BuildCallbackBody(entity);
    test::LogCapture log;
    const UploadClient client;
    const std::shared_ptr<ComponentUploadResult> result = client.CallBackComponentUploadByHttp(entity);

    ASSERT_NE(result, nullptr) << log.All().toStdString();
    const std::vector<devserver::DevServer::Component> components = Server().Components(QStringLiteral("proj-9"));
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(QString::fromStdWString(result->componentId), components[0].componentId);
    EXPECT_EQ(result->name, L"Door.kdc");
    EXPECT_FALSE(result->exists);
    EXPECT_EQ(components[0].userId, QStringLiteral("user-7"));

    const devserver::RecordedRequest request = LastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/structural/v2/project/proj-9/suite/upload");
    EXPECT_EQ(request.Header("Authorization"), "dev-token");
    EXPECT_EQ(request.Header("X-User-Id"), "user-7");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(QByteArray::fromStdString(request.body), body);

    const std::vector<test::LogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u) << log.All().toStdString();
    EXPECT_EQ(entries[0].level, Level::Info);
    EXPECT_EQ(entries[0].text,
              QStringLiteral("request for calling back component upload. request url:/structural/v2/project/proj-9/suite/upload"));
    EXPECT_EQ(entries[1].text,
              QStringLiteral("request for calling back component upload. request body:") + QString::fromUtf8(body));
    EXPECT_FALSE(log.All().contains(QStringLiteral("dev-token")));
}

struct AnswerCase
{
    const char* label;
    std::string body;
    bool hasResult;
    std::wstring componentId;
    std::wstring name;
    bool logsError;  // input the JSON library refuses by throwing
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const AnswerCase& row, std::ostream* os) { *os << row.label; }


class AnswerRows : public BlockingFixture, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(AnswerRows, ReadsTheAnswer)
{
    const AnswerCase& row = GetParam();
    AnswerRaw(row.body);
    test::LogCapture log;
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"p";

    std::shared_ptr<ComponentUploadResult> result;
    ASSERT_NO_THROW(result = UploadClient().CallBackComponentUploadByHttp(entity));

    ASSERT_EQ(result != nullptr, row.hasResult);
    if (result)
    {
        EXPECT_EQ(result->componentId, row.componentId);
        EXPECT_EQ(result->name, row.name);
        EXPECT_FALSE(result->exists);
    }
    EXPECT_EQ(!log.Texts(Level::Error).empty(), row.logsError) << log.All().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Blocking, AnswerRows,
    ::testing::Values(
        AnswerCase{"NumberId", R"({"code": "success", "data": {"id": 12345, "name": "Door", "exists": true}})", true,
                   L"12345", L"Door", false},
        AnswerCase{"IdAsText", R"({"code": "success", "data": {"id": "c-0077", "name": "门"}})", true, L"c-0077",
                   L"门", false},
        AnswerCase{"LargeIdKeepsDigits", R"({"code": "success", "data": {"id": 1765432109876543210}})", true,
                   L"1765432109876543210", L"", false},
        AnswerCase{"IntegralDoubleId", R"({"code": "success", "data": {"id": 3.0}})", true, L"3", L"", false},
        AnswerCase{"ComponentIdIsNotRead", R"({"code": "success", "data": {"componentId": 5, "name": "n"}})", true,
                   L"", L"n", false},
        AnswerCase{"IgnoresMessageAndSuccessKeys",
                   R"({"code": "success", "success": false, "message": "x", "data": {"id": 1}})", true, L"1", L"",
                   false},
        AnswerCase{"CodeInCapitals", R"({"code": "SUCCESS", "data": {"id": 1}})", false, L"", L"", false},
        AnswerCase{"CodeMixedCase", R"({"code": "Success", "data": {"id": 1}})", false, L"", L"", false},
        AnswerCase{"CodeWithSpaces", R"({"code": " success ", "data": {"id": 1}})", false, L"", L"", false},
        AnswerCase{"CodeMissing", R"({"data": {"id": 1}})", false, L"", L"", false},
        AnswerCase{"DataNull", R"({"code": "success", "data": null})", false, L"", L"", false},
        AnswerCase{"DataArray", R"({"code": "success", "data": [{"id": 1}]})", false, L"", L"", false},
        AnswerCase{"NotJson", "not json at all", false, L"", L"", false},
        AnswerCase{"TopLevelArray", R"([{"code": "success", "data": {"id": 1}}])", false, L"", L"", true},
        AnswerCase{"TopLevelNumber", "42", false, L"", L"", true},
        AnswerCase{"CodeAsObject", R"({"code": {"v": "success"}, "data": {"id": 1}})", false, L"", L"", true},
        AnswerCase{"IdAsArray", R"({"code": "success", "data": {"id": [1]}})", false, L"", L"", true},
        AnswerCase{"NameAsObject", R"({"code": "success", "data": {"id": 1, "name": {}}})", false, L"", L"", true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.label); });

TEST_F(BlockingFixture, NonSuccessStatusGivesNothing)
{
    for (const int status : {401, 404, 500})
    {
        AnswerRaw(R"({"code": "success", "data": {"id": 1}})", status);
        CallbackComponentUploadEntiy entity;
        entity.projectId = L"p";
        EXPECT_EQ(UploadClient().CallBackComponentUploadByHttp(entity), nullptr) << status;
    }
}

TEST_F(BlockingFixture, WithoutTokenTheRequestGoesOutWithEmptyIdentity)
{
    UserService::Get()->SetToken(L"");
    UserService::Get()->SetUserId(L"someone");
    AnswerRaw(R"({"code": "success", "data": {"id": 4}})");
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"p";
    const std::shared_ptr<ComponentUploadResult> result = UploadClient().CallBackComponentUploadByHttp(entity);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->componentId, L"4");

    const devserver::RecordedRequest request = LastRequest();
    const std::string* authorization = FindHeader(request, "Authorization");
    const std::string* userId = FindHeader(request, "X-User-Id");
    ASSERT_NE(authorization, nullptr);
    ASSERT_NE(userId, nullptr);
    EXPECT_EQ(*authorization, "");
    EXPECT_EQ(*userId, "");
}

TEST_F(BlockingFixture, ProjectIdIsOneEncodedPathSegment)
{
    test::LogCapture log;
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"../x?y#z&%1";
    UploadClient().CallBackComponentUploadByHttp(entity);
    EXPECT_EQ(LastRequest().target, "/structural/v2/project/..%2Fx%3Fy%23z%26%251/suite/upload");
    ASSERT_FALSE(log.Entries().empty());
    EXPECT_EQ(log.Entries()[0].text, QStringLiteral("request for calling back component upload. request url:")
                                         + QStringLiteral("/structural/v2/project/..%2Fx%3Fy%23z%26%251/suite/upload"));
}

TEST_F(BlockingFixture, UnusableBaseAddressesGiveNothingWithoutThrowing)
{
    const test::ClosedLoopbackPort closed;
    const QString refused = closed.Url();
    for (const QString& base : {QStringLiteral("not a url"), QStringLiteral("ftp://127.0.0.1/"), QString(), refused})
    {
        EnvService::SetRybStructureEndPoint(base.toStdWString());
        test::LogCapture log;
        std::shared_ptr<ComponentUploadResult> result;
        ASSERT_NO_THROW(result = UploadClient().CallBackComponentUploadByHttp(CallbackComponentUploadEntiy()))
            << base.toStdString();
        EXPECT_EQ(result, nullptr) << base.toStdString();
        EXPECT_FALSE(log.Texts(Level::Error).empty()) << base.toStdString();
    }
}

TEST_F(BlockingFixture, SenderAppendsQueryAndSendsNoContentTypeWithoutBody)
{
    AnswerRaw("plain answer");
    web::http::client::http_client client(
        web::uri(utility::conversions::to_string_t(Server().PlatformUrl().toStdString() + "/structural")));
    std::string response = "stale";
    EXPECT_TRUE(ComponentCommonUtils::GetComponentDetailFromHttp(client, L"/a", L"x=1&y=2", L"u", L"t",
                                                                 response, L"GET", std::string()));
    EXPECT_EQ(response, "plain answer");
    const devserver::RecordedRequest request = LastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/structural/a?x=1&y=2");
    EXPECT_EQ(FindHeader(request, "Content-Type"), nullptr);
    EXPECT_EQ(request.Header("Authorization"), "t");
    EXPECT_EQ(request.Header("X-User-Id"), "u");

    AnswerRaw("refused", 403);
    EXPECT_FALSE(ComponentCommonUtils::GetComponentDetailFromHttp(client, L"/a", L"", L"u", L"t", response,
                                                                  L"GET", std::string()));
    EXPECT_TRUE(response.empty());
}
