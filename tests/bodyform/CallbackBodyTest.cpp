/*
 * Checks byte for byte the JSON that BuildCallbackBody makes from a record, and the log entry each
 * call writes. The nine keys stand in alphabetical order: six are copied from the record, the
 * software name and version come from AppService, and the suffix is ".kdc" in each expected body.
 * AppService is state shared between the tests, so a test that expects fixed software values sets
 * them before it builds, apart from the one that checks the fallbacks. Changing a key, the indent
 * or the final line break breaks these comparisons.
 */
#include <UploadClient/CallbackComponentUploadEntiy.h>

#include <HostServices/AppService.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <QString>

#include <string>

using kaduhoz::AppService;
using kaduhoz::BuildCallbackBody;
using kaduhoz::CallbackComponentUploadEntiy;
using kaduhoz::IHozLogger;
using kaduhoz::test::LogCapture;

namespace {

// The body follows the colon directly, without a space or line break, so an expected log text is
// this prefix plus the body.
const char kLogPrefix[] = "request for calling back component upload. request body:";

// Each field gets a value of its own, so two swapped fields would show up in the body. projectId
// is filled too, although it must stay out of the body.
CallbackComponentUploadEntiy SampleEntity()
{
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"p-1001";
    entity.categoryCode = L"CAT-07";
    entity.name = L"door";
    entity.md5 = L"49f68a5c8493ec2c0bf489821c21fc3b";
    entity.objectKey = L"components/2024/door.kdc";
    entity.yilProjectAppName = L"Planner";
    entity.yilProjectAppVersion = L"3.1";
    return entity;
}

// Returns std::string so that expected bodies can be joined with + and a mismatch prints as text.
std::string Body(const CallbackComponentUploadEntiy& entity)
{
    return BuildCallbackBody(entity).toStdString();
}

} // namespace

TEST(CallbackBody, WholeBodyIsSortedIndentedUtf8Json)
{
    AppService::Get()->SetProjectAppName(L"KaduHoz Builder");
    // The leading "v" is dropped on the way to the body: "v2.4.1" is written as "2.4.1".
    AppService::Get()->SetProductVersion(L"v2.4.1");

    EXPECT_EQ(Body(SampleEntity()),
              "{\n"
              "    \"categoryCode\": \"CAT-07\",\n"
              "    \"fileSuffix\": \".kdc\",\n"
              "    \"md5\": \"49f68a5c8493ec2c0bf489821c21fc3b\",\n"
              "    \"name\": \"door\",\n"
              "    \"objectKey\": \"components/2024/door.kdc\",\n"
              "    \"softwareName\": \"KaduHoz Builder\",\n"
              "    \"softwareVersion\": \"2.4.1\",\n"
              "    \"yilProjectAppName\": \"Planner\",\n"
              "    \"yilProjectAppVersion\": \"3.1\"\n"
              "}\n");
}

// Nothing set by the host: the software name follows the application name and
// the version falls back to "0.0".
TEST(CallbackBody, EmptyRecordStillHasAllNineKeys)
{
    // The expected name and "0.0" hold only while AppService carries no values set by an earlier
    // test. The suffix is ".kdc" although objectKey is empty, so it does not depend on the key.
    EXPECT_EQ(Body(CallbackComponentUploadEntiy()),
              "{\n"
              "    \"categoryCode\": \"\",\n"
              "    \"fileSuffix\": \".kdc\",\n"
              "    \"md5\": \"\",\n"
              "    \"name\": \"\",\n"
              "    \"objectKey\": \"\",\n"
              "    \"softwareName\": \"kaduhoz-tests\",\n"
              "    \"softwareVersion\": \"0.0\",\n"
              "    \"yilProjectAppName\": \"\",\n"
              "    \"yilProjectAppVersion\": \"\"\n"
              "}\n");
}

TEST(CallbackBody, ProjectIdNeverReachesTheBody)
{
    AppService::Get()->SetProjectAppName(L"App");
    AppService::Get()->SetProductVersion(L"1.0");

    // The body built with an empty id is the reference. Equality with it shows that an id changes
    // nothing, not even by adding a key.
    CallbackComponentUploadEntiy withoutProject = SampleEntity();
    withoutProject.projectId.clear();
    const std::string reference = Body(withoutProject);

    // The last id would end a JSON string and open a key "x" if it were pasted in unescaped.
    for (const std::wstring projectId : {L"p-1001", L"PROJECT-MARKER-77", L"\u6784\u4ef6", L"\"}, \"x\": \""}) {
        CallbackComponentUploadEntiy entity = SampleEntity();
        entity.projectId = projectId;
        const std::string body = Body(entity);
        EXPECT_EQ(body, reference);
    }
    EXPECT_EQ(reference.find("p-1001"), std::string::npos);
    EXPECT_EQ(reference.find("projectId"), std::string::npos);
}

TEST(CallbackBody, SpecialCharactersAreEscapedAsJsonAndChineseStaysRaw)
{
    AppService::Get()->SetProjectAppName(L"App");
    AppService::Get()->SetProductVersion(L"1.0");

    // json is the escaped text without the enclosing quotes, which the expected body below
    // supplies.
    struct Case { std::wstring value; std::string json; };
    const Case cases[] = {
        {L"say \"hi\"", "say \\\"hi\\\""},
        {L"C:\\dir\\file", "C:\\\\dir\\\\file"},
        {L"a\nb\rc\td", "a\\nb\\rc\\td"},
        {L"\x01\x1f", "\\u0001\\u001f"},
        {L"\b\f", "\\b\\f"},
        {L"a/b", "a/b"},
        {L"\u6784\u4ef6\u6a21\u578b", "\xe6\x9e\x84\xe4\xbb\xb6\xe6\xa8\xa1\xe5\x9e\x8b"},
        {L"\"}, \"md5\": \"forged", "\\\"}, \\\"md5\\\": \\\"forged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        CallbackComponentUploadEntiy entity;
        entity.name = c.value;
        entity.yilProjectAppVersion = c.value;
        EXPECT_EQ(Body(entity),
                  "{\n"
                  "    \"categoryCode\": \"\",\n"
                  "    \"fileSuffix\": \".kdc\",\n"
                  "    \"md5\": \"\",\n"
                  "    \"name\": \"" + c.json + "\",\n"
                  "    \"objectKey\": \"\",\n"
                  "    \"softwareName\": \"App\",\n"
                  "    \"softwareVersion\": \"1.0\",\n"
                  "    \"yilProjectAppName\": \"\",\n"
                  "    \"yilProjectAppVersion\": \"" + c.json + "\"\n"
                  "}\n");
    }
}

TEST(CallbackBody, EveryCallLogsOneInfoEntryWithTheWholeBody)
{
    AppService::Get()->SetProjectAppName(L"\u6a21\u578b App");
    // The capture has to exist before the first build, or that call's entry would be missed.
    LogCapture log;

    CallbackComponentUploadEntiy entity = SampleEntity();
    entity.name = L"\u6784\u4ef6";
    const QByteArray first = BuildCallbackBody(entity);

    auto entries = log.Entries();
    // ASSERT rather than EXPECT, because the next lines index into the list and must not run when
    // it is empty.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, IHozLogger::Level::Info);
    // The body is UTF-8 and has to be decoded as such; read as Latin-1, each Chinese character
    // would turn into three wrong ones.
    EXPECT_EQ(entries[0].text, QString::fromLatin1(kLogPrefix) + QString::fromUtf8(first));
    EXPECT_TRUE(entries[0].text.contains(QStringLiteral("\"name\": \"\u6784\u4ef6\"")));

    entity.name = L"second";
    const QByteArray second = BuildCallbackBody(entity);
    // Entries add up over the life of the capture, so the list is fetched again and the second
    // call's entry is at index 1.
    entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].level, IHozLogger::Level::Info);
    EXPECT_EQ(entries[1].text, QString::fromLatin1(kLogPrefix) + QString::fromUtf8(second));
}

TEST(CallbackBody, HostValuesAreReadOnEveryCall)
{
    const CallbackComponentUploadEntiy entity = SampleEntity();
    const auto expected = [](const std::string& name, const std::string& version) {
        return "{\n"
               "    \"categoryCode\": \"CAT-07\",\n"
               "    \"fileSuffix\": \".kdc\",\n"
               "    \"md5\": \"49f68a5c8493ec2c0bf489821c21fc3b\",\n"
               "    \"name\": \"door\",\n"
               "    \"objectKey\": \"components/2024/door.kdc\",\n"
               "    \"softwareName\": \"" + name + "\",\n"
               "    \"softwareVersion\": \"" + version + "\",\n"
               "    \"yilProjectAppName\": \"Planner\",\n"
               "    \"yilProjectAppVersion\": \"3.1\"\n"
               "}\n";
    };

    AppService::Get()->SetProjectAppName(L"First");
    AppService::Get()->SetProductVersion(L"1.2");
    EXPECT_EQ(Body(entity), expected("First", "1.2"));

    AppService::Get()->SetProjectAppName(L"Second");
    AppService::Get()->SetProductVersion(L"V7.0.3");
    EXPECT_EQ(Body(entity), expected("Second", "7.0.3"));

    // A version of blanks counts as not set and gives "0.0", while the name "Second" from the step
    // before stays in force.
    AppService::Get()->SetProductVersion(L"  ");
    EXPECT_EQ(Body(entity), expected("Second", "0.0"));
}

TEST(CallbackBody, CopiedRecordGivesIdenticalBytes)
{
    const CallbackComponentUploadEntiy original = SampleEntity();
    CallbackComponentUploadEntiy copy(original);
    CallbackComponentUploadEntiy assigned;
    // Filled beforehand so that an assignment that left the old name in place would change the
    // bytes.
    assigned.name = L"overwritten";
    assigned = original;

    const QByteArray reference = BuildCallbackBody(original);
    EXPECT_EQ(BuildCallbackBody(copy), reference);
    EXPECT_EQ(BuildCallbackBody(assigned), reference);
    // projectId is absent from the body, so equal bytes cannot prove that it was copied; it is
    // compared directly.
    EXPECT_EQ(copy.projectId, L"p-1001");
    EXPECT_EQ(assigned.yilProjectAppVersion, L"3.1");
}
