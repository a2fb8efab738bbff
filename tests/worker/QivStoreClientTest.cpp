// The store service client against the emulator and against answers that
// make no sense: an empty result and one error entry, never an exception.
#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <functional>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

const std::wstring kMd5 = L"0123456789abcdef0123456789abcdef";

class QivStoreClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(m_server.Start(&error)) << error.toStdString();
        EnvService::SetStoreServiceEndPoint(m_server.StoreUrl().toStdWString());
        QivStoreClient::SetTimeout(std::chrono::seconds(5));
    }

    devserver::DevServer m_server;
    QivStoreClient m_client;
};

std::vector<QString> ErrorTexts(const LogCapture& log)
{
    return log.Texts(IHozLogger::Level::Error);
}

} // namespace

TEST_F(QivStoreClientTest, UnknownDigestHasNoObjectKey)
{
    LogCapture log;
    EXPECT_EQ(m_client.GetObjectKeyByHttp(kMd5), L"");
    EXPECT_TRUE(log.Entries().empty());
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/store/objects?md5=0123456789abcdef0123456789abcdef");
}

TEST_F(QivStoreClientTest, PolicyComesWithItsFieldsInOrder)
{
    LogCapture log;
    const std::wstring name = L"梁 KL-1&v=2.kdz";
    const auto policy = m_client.GetUploadPolicyByHttp(kMd5, name);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_EQ(QString::fromStdWString(policy->Host()), m_server.StorageUrl());
    EXPECT_FALSE(policy->ObjectKey().empty());
    const auto parameters = policy->GetFormParameters();
    std::vector<std::wstring> names;
    for (const auto& parameter : parameters)
        names.push_back(parameter.first);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"key", L"policy", L"x-amz-algorithm", L"x-amz-credential",
                                                L"x-amz-date", L"x-amz-signature", L"success_action_status"}));
    ASSERT_FALSE(parameters.empty());
    EXPECT_EQ(parameters[0].second, policy->ObjectKey());

    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/store/policy?md5=0123456789abcdef0123456789abcdef&name="
                                  "%E6%A2%81%20KL-1%26v%3D2.kdz");
}

TEST_F(QivStoreClientTest, QueryValuesAreEncoded)
{
    LogCapture log;
    // Not a digest: the store refuses it, but it reaches the store as one value.
    EXPECT_EQ(m_client.GetObjectKeyByHttp(L"a&b=c d"), L"");
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/store/objects?md5=a%26b%3Dc%20d");
    EXPECT_EQ(ErrorTexts(log).size(), 1u);
}

TEST_F(QivStoreClientTest, TrailingSlashOfTheAddressIsIgnored)
{
    EnvService::SetStoreServiceEndPoint((m_server.StoreUrl() + "/").toStdWString());
    EXPECT_TRUE(m_client.GetUploadPolicyByHttp(kMd5, L"a.kdz"));
    ASSERT_EQ(m_server.Requests().size(), 1u);
    EXPECT_EQ(m_server.Requests()[0].target.rfind("/store/policy?", 0), 0u);
}

struct NonsenseCase
{
    const char* name;
    std::function<void(devserver::DevServer&)> arrange;
    const char* reason;  // a piece of the logged reason
};

void PrintTo(const NonsenseCase& c, std::ostream* os) { *os << c.name; }

class StoreNonsenseTest : public QivStoreClientTest, public ::testing::WithParamInterface<NonsenseCase>
{
};

TEST_P(StoreNonsenseTest, GivesEmptyResultsAndLogsAddressAndReason)
{
    GetParam().arrange(m_server);
    const QString address = QString::fromStdWString(EnvService::GetStoreServiceEndPoint());
    LogCapture log;

    std::wstring key = L"unset";
    std::shared_ptr<QivUploadPolicy> policy;
    EXPECT_NO_THROW(key = m_client.GetObjectKeyByHttp(kMd5));
    EXPECT_NO_THROW(policy = m_client.GetUploadPolicyByHttp(kMd5, L"a.kdz"));

    EXPECT_EQ(key, L"");
    EXPECT_FALSE(policy);
    const auto errors = ErrorTexts(log);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(log.Entries().size(), 2u);
    for (const QString& text : errors) {
        EXPECT_TRUE(text.startsWith(QStringLiteral("store service request failed. url: ") + address))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(GetParam().reason))) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("SIGNATURE-SECRET"))) << text.toStdString();
    }
}

namespace {

std::function<void(devserver::DevServer&)> RawBody(std::string body)
{
    return [body](devserver::DevServer& server) {
        devserver::Faults faults;
        faults.storeRawBody = body;
        server.SetFaults(faults);
    };
}

std::function<void(devserver::DevServer&)> Status(int status)
{
    return [status](devserver::DevServer& server) {
        devserver::Faults faults;
        faults.storeStatus = status;
        server.SetFaults(faults);
    };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Answers, StoreNonsenseTest,
    ::testing::Values(
        NonsenseCase{"Status500", Status(500), "status 500"},
        NonsenseCase{"Status404", Status(404), "status 404"},
        NonsenseCase{"NotJson", RawBody("<html>gateway</html>"), "not JSON"},
        NonsenseCase{"EmptyBody", RawBody(" "), "not JSON"},
        NonsenseCase{"JsonArray", RawBody("[1, 2]"), "not a JSON object"},
        NonsenseCase{"WrongTypes",
                     RawBody(R"({"objectKey": 5, "host": 1, "formParameters": [{"name": "policy", "value": "x"}]})"),
                     "is missing"},
        NonsenseCase{"Unreachable",
                     [](devserver::DevServer&) {
                         EnvService::SetStoreServiceEndPoint(
                             ClosedLoopbackPort::ForProcess().Url(QStringLiteral("/store")).toStdWString());
                     },
                     "error: "},
        NonsenseCase{"NotAnAddress",
                     [](devserver::DevServer&) { EnvService::SetStoreServiceEndPoint(L"http://[::1/store"); },
                     "error: "},
        NonsenseCase{"AddressUnset", [](devserver::DevServer&) { EnvService::SetStoreServiceEndPoint(L""); },
                     "not set"},
        NonsenseCase{"TooSlow",
                     [](devserver::DevServer& server) {
                         QivStoreClient::SetTimeout(std::chrono::milliseconds(200));
                         devserver::Faults faults;
                         faults.storeDelayMs = 2000;
                         server.SetFaults(faults);
                     },
                     "error: "}),
    [](const ::testing::TestParamInfo<NonsenseCase>& info) { return std::string(info.param.name); });

struct PolicyCase
{
    const char* name;
    const char* body;
    const char* reason;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyNonsenseTest : public QivStoreClientTest, public ::testing::WithParamInterface<PolicyCase>
{
};

TEST_P(PolicyNonsenseTest, GivesNoPolicyAndNamesTheMemberNotTheValues)
{
    devserver::Faults faults;
    faults.storeRawBody = GetParam().body;
    m_server.SetFaults(faults);
    LogCapture log;

    EXPECT_FALSE(m_client.GetUploadPolicyByHttp(kMd5, L"a.kdz"));

    const auto errors = ErrorTexts(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains(QLatin1String(GetParam().reason))) << errors[0].toStdString();
    EXPECT_FALSE(errors[0].contains(QLatin1String("SIGNATURE-SECRET"))) << errors[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PolicyNonsenseTest,
    ::testing::Values(
        PolicyCase{"NoHost", R"({"objectKey": "k", "formParameters": []})", "\"host\""},
        PolicyCase{"EmptyHost", R"({"host": "", "objectKey": "k", "formParameters": []})", "\"host\""},
        PolicyCase{"NoObjectKey", R"({"host": "http://127.0.0.1:1/b", "formParameters": []})", "\"objectKey\""},
        PolicyCase{"ParametersAsObject",
                   R"({"host": "http://127.0.0.1:1/b", "objectKey": "k",
                       "formParameters": {"signature": "SIGNATURE-SECRET"}})",
                   "\"formParameters\""},
        PolicyCase{"NumberValue",
                   R"({"host": "http://127.0.0.1:1/b", "objectKey": "k",
                       "formParameters": [{"name": "signature", "value": "SIGNATURE-SECRET"},
                                          {"name": "success_action_status", "value": 200}]})",
                   "\"formParameters\"[1]"},
        PolicyCase{"ParameterNotAnObject",
                   R"({"host": "http://127.0.0.1:1/b", "objectKey": "k",
                       "formParameters": [{"name": "signature", "value": "SIGNATURE-SECRET"}, "key"]})",
                   "\"formParameters\"[1]"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(QivStoreClientTest, PolicyWithoutFieldsIsAPolicy)
{
    devserver::Faults faults;
    faults.storeRawBody = R"({"host": "http://127.0.0.1:1/b", "objectKey": "k/1", "formParameters": []})";
    m_server.SetFaults(faults);
    const auto policy = m_client.GetUploadPolicyByHttp(kMd5, L"a.kdz");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->Host(), L"http://127.0.0.1:1/b");
    EXPECT_EQ(policy->ObjectKey(), L"k/1");
    EXPECT_TRUE(policy->GetFormParameters().empty());
}

TEST_F(QivStoreClientTest, KnownDigestGivesTheStoredKey)
{
    // A shortcut answer the emulator gives for a stored object, served raw to
    // keep this test free of the upload path.
    devserver::Faults faults;
    faults.storeRawBody = R"({"md5": "0123456789abcdef0123456789abcdef", "objectKey": "components/k.kdz"})";
    m_server.SetFaults(faults);
    EXPECT_EQ(m_client.GetObjectKeyByHttp(kMd5), L"components/k.kdz");
}

TEST_F(QivStoreClientTest, CredentialsInTheAddressStayOutOfTheLog)
{
    const ClosedLoopbackPort closed;
    for (const QString& address : {QStringLiteral("http://user:hunter2@127.0.0.1:%1/store").arg(closed.Port()),
                                   QStringLiteral("http://user:hunter2@bad host/store")}) {
        EnvService::SetStoreServiceEndPoint(address.toStdWString());
        LogCapture log;
        EXPECT_EQ(m_client.GetObjectKeyByHttp(kMd5), L"");
        const auto errors = ErrorTexts(log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].contains(QLatin1String("hunter2"))) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(QLatin1String("/store/objects?md5="))) << errors[0].toStdString();
    }
}
