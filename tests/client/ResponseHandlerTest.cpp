/*
 * Checks how the two response handlers turn a finished QNetworkReply into a result object or an
 * error text, and what they log on the way. The fixture first fetches a real reply over the
 * loopback, then the handler reads it in a plain synchronous call. Three tables hold the bodies:
 * one for the envelope around the payload, and one for the "data" member of each reply type. A
 * success without usable "data" gives neither a result nor an error, so the tests check both
 * outputs.
 */
#include "EventLoopWait.h"
#include "RawHttpServer.h"

#include <ResponseHandlers/ComponentUploadResultHandler.h>
#include <ResponseHandlers/UploadPolicyResponseHandler.h>

#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>
#include <support/WarningCapture.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

using namespace kaduhoz;
using Level = IHozLogger::Level;

namespace {

// Lets the handlers' wide strings be compared with texts built through QString, which also
// provides arg() for the expected messages.
QString W(const std::wstring& text) { return QString::fromStdWString(text); }

// A loopback server answering one fixed reply, and a finished QNetworkReply
// for it.
class HandlerFixture : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // is not listening.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // Sets the answer before sending the request, so one test can fetch several different replies
    // from the same server in turn. The returned reply has already finished, unless the wait
    // failed and was reported.
    QNetworkReply* Fetch(int status, const QByteArray& body, const QString& path = QStringLiteral("/structural/x"))
    {
        m_server.Answer(status, body);
        return FetchUrl(m_server.Url() + path);
    }

    // Also takes addresses that the fixture's server does not serve, as the refused connection
    // needs. EXPECT is used for the wait because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    QNetworkReply* FetchUrl(const QString& url)
    {
        QNetworkReply* reply = m_manager.get(QNetworkRequest(QUrl(url)));
        EXPECT_TRUE(test::WaitForFinished(reply)) << "no answer from " << url.toStdString();
        return reply;  // a child of m_manager
    }

    test::RawHttpServer m_server;
    // Owns the fetched replies, so they stay valid until the test ends. Declared after the server
    // and therefore destroyed before it.
    QNetworkAccessManager m_manager;
};

// Inserts `data` as raw JSON, without quoting it, so a row can supply an object, an array, null or
// a quoted text.
QByteArray Envelope(const QByteArray& data)
{
    return "{\"code\": \"success\", \"message\": \"\", \"data\": " + data + "}";
}

} // namespace

TEST_F(HandlerFixture, NullReplyGivesItsTextAndLogsNothing)
{
    test::LogCapture log;
    ComponentUploadResultHandler handler;
    // Starts non-empty to show that the handler replaces the caller's text rather than appending
    // to it.
    std::wstring error = L"stale";
    EXPECT_EQ(handler.Handle(nullptr, error), nullptr);
    EXPECT_EQ(error, L"Reply is null!");
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(HandlerFixture, RefusedConnectionReportsStatusZeroWithoutReadingBody)
{
    test::LogCapture log;
    const test::ClosedLoopbackPort closed;
    const QString url = closed.Url(QStringLiteral("/structural/x"));
    QNetworkReply* reply = FetchUrl(url);
    // Precondition for the branch under test; a reply without an error would be parsed as an
    // envelope instead.
    ASSERT_NE(reply->error(), QNetworkReply::NoError);

    UploadPolicyResponseHandler handler;
    std::wstring error;
    EXPECT_EQ(handler.Handle(reply, error), nullptr);

    // No HTTP answer arrived, so the status is reported as 0. The message part comes from the
    // reply itself, which keeps the test independent of Qt's exact wording.
    const QString expected = QStringLiteral("request error:http code - 0, message - ") + reply->errorString();
    EXPECT_EQ(W(error), expected);
    EXPECT_TRUE(reply->errorString().contains(QStringLiteral("refused"), Qt::CaseInsensitive))
        << reply->errorString().toStdString();
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].level, Level::Error);
    // The log entry is the address sentence followed directly by the same text that the caller
    // receives, with no space after the full stop.
    EXPECT_EQ(log.Entries()[0].text, QStringLiteral("fail to get response from %1.").arg(url) + expected);
}

TEST_F(HandlerFixture, HttpErrorWithValidEnvelopeTakesTheNetworkErrorBranch)
{
    test::LogCapture log;
    // Would be accepted with status 200. A handler that parsed the body before looking at the
    // network error would return a result here.
    const QByteArray body = Envelope("{\"componentId\": 1, \"name\": \"a\"}");
    QNetworkReply* reply = Fetch(404, body);

    ComponentUploadResultHandler handler;
    std::wstring error;
    EXPECT_EQ(handler.Handle(reply, error), nullptr);

    const QString expected = QStringLiteral("request error:http code - 404, message - ") + reply->errorString();
    EXPECT_EQ(W(error), expected);
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].level, Level::Error);
    EXPECT_EQ(log.Entries()[0].text,
              QStringLiteral("fail to get response from %1.").arg(reply->url().toString()) + expected);
    // The body was not read.
    EXPECT_EQ(reply->bytesAvailable(), body.size());
}

// One body sent with status 200. The expected error also selects which half of the test applies:
// an empty one means a result and a single log entry, any other means no result and a second
// entry.
struct EnvelopeCase
{
    // Also becomes the test's name through the generator at the instantiation, so it must be
    // unique in its table and made of letters, digits or underscores.
    const char* label;
    QByteArray body;
    QString error;      // expected error text; empty: accepted
    bool parseFailure;  // the error entry is the parse message
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const EnvelopeCase& row, std::ostream* os) { *os << row.label; }


// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EnvelopeRows : public HandlerFixture, public ::testing::WithParamInterface<EnvelopeCase>
{
};

TEST_P(EnvelopeRows, ErrorTextAndLogEntries)
{
    const EnvelopeCase& row = GetParam();
    test::LogCapture log;
    QNetworkReply* reply = Fetch(200, row.body);
    // Qt reports no error for status 200, which is what leads the handler on to the body.
    ASSERT_EQ(reply->error(), QNetworkReply::NoError);

    ComponentUploadResultHandler handler;
    // On the accepted rows this must come back empty, so a success also has to clear what the
    // caller passed in.
    std::wstring error = L"stale";
    const std::shared_ptr<ComponentUploadResult> result = handler.Handle(reply, error);

    EXPECT_EQ(W(error), row.error);
    const std::vector<test::LogEntry> entries = log.Entries();
    ASSERT_GE(entries.size(), 1u);
    // The body is logged before it is judged, so this entry comes first for rejected bodies too,
    // even for an empty one.
    EXPECT_EQ(entries[0].level, Level::Info);
    EXPECT_EQ(entries[0].text, QStringLiteral("succeed to get response from %1. response body:")
                                       .arg(reply->url().toString())
                                   + QString::fromUtf8(row.body));
    if (row.error.isEmpty())
    {
        EXPECT_EQ(entries.size(), 1u);
        ASSERT_NE(result, nullptr);
        // The accepted rows all carry the id 7, as a number or as text, and both forms must end up
        // as the same string.
        EXPECT_EQ(result->componentId, L"7");
    }
    else
    {
        EXPECT_EQ(result, nullptr);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].level, Level::Error);
        EXPECT_EQ(entries[1].text, row.error);
    }
}

namespace {

// Takes the expected error number from Qt's own parser run on the same bytes, so the row need not
// spell out which number a truncated body produces.
QString ParseErrorText(const QByteArray& body)
{
    QJsonParseError parseError;
    QJsonDocument::fromJson(body, &parseError);
    return QStringLiteral("fail to parse response body:error type - %1").arg(static_cast<int>(parseError.error));
}

} // namespace

// A body that is valid JSON but no object counts as an envelope with empty code and message, not
// as a parse failure. The code is matched without regard to case or surrounding white space, so "
// SUCCESS\t" passes, yet " Failed " is reported with its spaces kept. A code or message that is
// not text reads as empty: the number 0 gives "custom code - , message - m".
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeRows,
    ::testing::Values(
        EnvelopeCase{"EmptyBody", QByteArray(), QStringLiteral("fail to parse response body:error type - 5"), true},
        EnvelopeCase{"NotJson", "{\"code\": ", ParseErrorText("{\"code\": "), true},
        EnvelopeCase{"ArrayBody", "[{\"code\": \"success\"}]",
                     QStringLiteral("internal request error: custom code - , message - "), false},
        EnvelopeCase{"WrongCode", "{\"code\": \" Failed \", \"message\": \"名称重复\", \"data\": {\"componentId\": 7}}",
                     QStringLiteral("internal request error: custom code -  Failed , message - 名称重复"), false},
        EnvelopeCase{"CodeAsNumber", "{\"code\": 0, \"message\": \"m\", \"data\": {\"componentId\": 7}}",
                     QStringLiteral("internal request error: custom code - , message - m"), false},
        EnvelopeCase{"MessageNotText", "{\"code\": \"denied\", \"message\": {\"a\": 1}}",
                     QStringLiteral("internal request error: custom code - denied, message - "), false},
        EnvelopeCase{"SuccessInCapitalsWithSpaces", "{\"code\": \"  SUCCESS\\t\", \"data\": {\"componentId\": 7}}",
                     QString(), false},
        EnvelopeCase{"SuccessMixedCase", "{\"code\": \"Success\", \"data\": {\"componentId\": \"7\"}}", QString(),
                     false}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.label); });

// Runs one handler over a success, a failure and an empty success. Each call must drop the result
// and the error text of the one before.
TEST_F(HandlerFixture, SecondCallStartsFromNothing)
{
    ComponentUploadResultHandler handler;
    std::wstring error;

    QNetworkReply* good = Fetch(200, Envelope("{\"componentId\": 5}"));
    ASSERT_NE(handler.Handle(good, error), nullptr);
    EXPECT_TRUE(error.empty());

    QNetworkReply* bad = Fetch(200, "{\"code\": \"nope\"}");
    // A record left over from the first call, with id 5, would show up here as a non-null result.
    EXPECT_EQ(handler.Handle(bad, error), nullptr);
    EXPECT_EQ(W(error), QStringLiteral("internal request error: custom code - nope, message - "));

    // Success without payload after a failure: neither result nor error.
    QNetworkReply* empty = Fetch(200, Envelope("{}"));
    EXPECT_EQ(handler.Handle(empty, error), nullptr);
    EXPECT_TRUE(error.empty());
}

TEST_F(HandlerFixture, CopiedHandlerSharesTheRecordOfTheOriginal)
{
    // Exposes the protected record, since Handle only hands it out as a return value.
    class Probe : public ComponentUploadResultHandler
    {
    public:
        std::shared_ptr<ComponentUploadResult> Held() const { return m_result; }
    };
    Probe original;
    std::wstring error;
    ASSERT_NE(original.Handle(Fetch(200, Envelope("{\"componentId\": 9}")), error), nullptr);
    const Probe copy(original);
    // Compares addresses, not contents: copying a handler copies the shared pointer, so both refer
    // to one record and a change made through either is seen by the other.
    EXPECT_EQ(copy.Held().get(), original.Held().get());
}

// --- "data" of the policy reply ----------------------------------------------

struct PolicyCase
{
    const char* label;
    QByteArray data;  // inserted as the envelope's "data"; empty: no "data" key
    bool hasResult;
    // Checked only when a result is expected, as are the parameters; rows without a result leave
    // both empty.
    std::wstring host;
    std::vector<std::pair<std::wstring, std::wstring>> parameters;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const PolicyCase& row, std::ostream* os) { *os << row.label; }


class PolicyRows : public HandlerFixture, public ::testing::WithParamInterface<PolicyCase>
{
};

TEST_P(PolicyRows, ReadsData)
{
    const PolicyCase& row = GetParam();
    // An empty `data` cannot go through Envelope, which would produce invalid JSON; it stands for
    // an envelope without the key.
    const QByteArray body = row.data.isEmpty() ? QByteArray("{\"code\": \"success\"}") : Envelope(row.data);
    // Installed before the handler runs, so that a "data" of the wrong type, or none, is shown to
    // be handled without any warning.
    test::WarningCapture warnings;

    UploadPolicyResponseHandler handler;
    std::wstring error = L"stale";
    const std::shared_ptr<UploadPolicy> policy = handler.Handle(Fetch(200, body), error);

    // Holds for the rows without a result too: with a success code, missing or unusable "data" is
    // not an error, and the caller can tell only by the null pointer.
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(warnings.Warnings().empty());
    // Stops the test on a mismatch, so the block below runs only for rows that expect a policy.
    ASSERT_EQ(policy != nullptr, row.hasResult);
    if (policy)
    {
        EXPECT_EQ(policy->Host(), row.host);
        EXPECT_EQ(policy->GetFormParameters(), row.parameters);
    }
}

// Form fields come out in QJsonObject's key order, not in the order sent: z, a, m becomes a, m, z,
// and "Policy" precedes "key" because upper-case letters sort first. A field whose value is not
// text keeps its place with an empty value, so 200 becomes "". An object with only unknown keys
// still gives a policy, with an empty host and no fields, while an empty object gives none.
INSTANTIATE_TEST_SUITE_P(
    Policy, PolicyRows,
    ::testing::Values(
        PolicyCase{"FieldsInKeyOrder",
                   "{\"host\": \"http://s/b\", \"objectKey\": \"k\", \"formParameters\": "
                   "{\"z\": \"3\", \"a\": \"1\", \"m\": \"2\"}}",
                   true,
                   L"http://s/b",
                   {{L"a", L"1"}, {L"m", L"2"}, {L"z", L"3"}}},
        PolicyCase{"UpperCaseSortsFirst", "{\"host\": \"h\", \"formParameters\": {\"key\": \"k\", \"Policy\": \"p\"}}",
                   true, L"h", {{L"Policy", L"p"}, {L"key", L"k"}}},
        PolicyCase{"NonStringValueIsEmpty",
                   "{\"host\": \"h\", \"formParameters\": {\"success_action_status\": 200, \"x\": null}}",
                   true,
                   L"h",
                   {{L"success_action_status", L""}, {L"x", L""}}},
        PolicyCase{"HostWithoutFields", "{\"host\": \"中文主机\"}", true, L"中文主机", {}},
        PolicyCase{"FieldsNotAnObject", "{\"host\": \"h\", \"formParameters\": [[\"a\", \"b\"]]}", true, L"h", {}},
        PolicyCase{"HostNotText", "{\"host\": 1, \"formParameters\": {\"a\": \"b\"}}", true, L"", {{L"a", L"b"}}},
        PolicyCase{"OtherKeysOnly", "{\"objectKey\": \"k\"}", true, L"", {}},
        PolicyCase{"EmptyObject", "{}", false, L"", {}},
        PolicyCase{"Null", "null", false, L"", {}},
        PolicyCase{"Array", "[{\"host\": \"h\"}]", false, L"", {}},
        PolicyCase{"Text", "\"h\"", false, L"", {}},
        PolicyCase{"Absent", QByteArray(), false, L"", {}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.label); });

// Setting the host replaces it, but setting a form parameter adds an entry even when the name is
// already there. Both "key" entries survive, in call order and not sorted, and a copy carries the
// same list.
TEST(UploadPolicy, SetFormParameterAppendsEvenForAKnownName)
{
    UploadPolicy policy;
    policy.SetHost(L"h1");
    policy.SetHost(L"h2");
    policy.SetFormParameter(L"key", L"1");
    policy.SetFormParameter(L"a", L"2");
    policy.SetFormParameter(L"key", L"3");
    const UploadPolicy copy = policy;
    EXPECT_EQ(copy.Host(), L"h2");
    const std::vector<std::pair<std::wstring, std::wstring>> expected{{L"key", L"1"}, {L"a", L"2"}, {L"key", L"3"}};
    EXPECT_EQ(copy.GetFormParameters(), expected);
}

// --- "data" of the callback reply --------------------------------------------

struct ResultCase
{
    const char* label;
    QByteArray data;
    bool hasResult;
    // Text, because the platform's id may arrive as a number or as a string; empty when it is
    // neither.
    std::wstring componentId;
    bool exists;
    std::wstring name;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ResultCase& row, std::ostream* os) { *os << row.label; }


class ResultRows : public HandlerFixture, public ::testing::WithParamInterface<ResultCase>
{
};

TEST_P(ResultRows, ReadsData)
{
    const ResultCase& row = GetParam();
    // As in the policy rows, empty `data` means that the envelope has no such key.
    const QByteArray body = row.data.isEmpty() ? QByteArray("{\"code\": \"success\"}") : Envelope(row.data);
    test::WarningCapture warnings;

    ComponentUploadResultHandler handler;
    std::wstring error = L"stale";
    const std::shared_ptr<ComponentUploadResult> result = handler.Handle(Fetch(200, body), error);

    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(warnings.Warnings().empty());
    // Compares presence first, so that an unexpected null ends the test before the members are
    // read.
    ASSERT_EQ(result != nullptr, row.hasResult);
    if (result)
    {
        EXPECT_EQ(result->componentId, row.componentId);
        EXPECT_EQ(result->exists, row.exists);
        EXPECT_EQ(result->name, row.name);
    }
}

// Numeric ids become plain decimal text: 3.0 gives "3" and 1e3 gives "1000", while a textual id
// such as "0042-a" is kept as it is, leading zeros included. Only a JSON true sets `exists`;
// "true" and 1 leave it false. Members of the wrong type fall back to empty or false without
// losing the record, so a non-empty object with no known key still gives a result, unlike an empty
// object, null or an array.
INSTANTIATE_TEST_SUITE_P(
    Result, ResultRows,
    ::testing::Values(
        ResultCase{"NumberIdExistsName", "{\"componentId\": 1024, \"exists\": true, \"name\": \"Door\"}", true,
                   L"1024", true, L"Door"},
        ResultCase{"IdAsText", "{\"componentId\": \"0042-a\", \"exists\": false, \"name\": \"门(1).kdc\"}", true,
                   L"0042-a", false, L"门(1).kdc"},
        ResultCase{"IntegralDouble", "{\"componentId\": 3.0}", true, L"3", false, L""},
        ResultCase{"NegativeInteger", "{\"componentId\": -12}", true, L"-12", false, L""},
        // Beyond 2^53: a double would give ...232 and point at another component.
        ResultCase{"LargeIntegerKeepsDigits", "{\"componentId\": 1765432109876543210}", true,
                   L"1765432109876543210", false, L""},
        ResultCase{"Exponent", "{\"componentId\": 1e3}", true, L"1000", false, L""},
        ResultCase{"ExistsAsText", "{\"componentId\": 1, \"exists\": \"true\"}", true, L"1", false, L""},
        ResultCase{"ExistsAsNumber", "{\"componentId\": 1, \"exists\": 1}", true, L"1", false, L""},
        ResultCase{"MistypedMembers", "{\"componentId\": [1], \"exists\": null, \"name\": 5}", true, L"", false,
                   L""},
        ResultCase{"NoKnownKeys", "{\"id\": 8}", true, L"", false, L""},
        ResultCase{"EmptyObject", "{}", false, L"", false, L""},
        ResultCase{"Null", "null", false, L"", false, L""},
        ResultCase{"Array", "[{\"componentId\": 1}]", false, L"", false, L""},
        ResultCase{"Absent", QByteArray(), false, L"", false, L""}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.label); });
