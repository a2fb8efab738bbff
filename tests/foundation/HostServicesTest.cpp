#include <HostServices/AppService.h>
#include <HostServices/CipherUtils.h>
#include <HostServices/DebugMessageMgr.h>
#include <HostServices/EnvService.h>
#include <HostServices/IComponent.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/StringUtil.h>
#include <HostServices/TextFormat.h>
#include <HostServices/TranslatorManager.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>

#include <support/LogCapture.h>
#include <support/WarningCapture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTranslator>

using namespace kaduhoz;

namespace {

// A translator with one fixed entry; QCoreApplication asks it like a .qm one.
class FixedTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        if (QByteArray(context) == "KaduHozUploadService" && QString::fromUtf8(source) == QStringLiteral("“"))
            return QStringLiteral("\"");
        return QString();
    }
    bool isEmpty() const override { return false; }
};

} // namespace

TEST(Logger, LogObjectJoinsPiecesInOrder)
{
    const HozLogObject entry{QStringLiteral("url:"), L"http://a/b", HozLogObject{QStringLiteral("-"), L"x"}};
    EXPECT_EQ(entry.Text(), QStringLiteral("url:http://a/b-x"));
    EXPECT_EQ(HozLogObject(static_cast<const wchar_t*>(nullptr)).Text(), QString());
}

TEST(Logger, InstalledLoggerReceivesEntriesAndDefaultReturns)
{
    IHozLogger* defaultLogger = IHozLogger::Get();
    ASSERT_NE(defaultLogger, nullptr);
    {
        test::LogCapture capture;
        EXPECT_NE(IHozLogger::Get(), defaultLogger);
        IHozLogger::Get()->LogInfo(QStringLiteral("one"));
        IHozLogger::Get()->LogError(HozLogObject{L"two", L"中文"});
        IHozLogger::Get()->LogDebug(L"three");
        ASSERT_EQ(capture.Entries().size(), 3u);
        EXPECT_EQ(capture.Texts(IHozLogger::Level::Error), std::vector<QString>{QStringLiteral("two中文")});
        EXPECT_EQ(capture.Entries()[2].level, IHozLogger::Level::Debug);
    }
    EXPECT_NE(dynamic_cast<StderrHozLogger*>(IHozLogger::Get()), nullptr);
}

TEST(Logger, StderrRecordIsTimeLevelAndUnchangedText)
{
    const QByteArray record = StderrHozLogger::FormatRecord(IHozLogger::Level::Error,
                                                            QStringLiteral("body:{\n    \"a\": \"中\"\n}\n"));
    const QRegularExpression shape(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\S* ERROR body:\\{\n    \"a\": \"中\"\n\\}\n\n$"));
    EXPECT_TRUE(shape.match(QString::fromUtf8(record)).hasMatch()) << record.constData();
}

TEST(DebugWarnings, ObserverSeesEveryArgumentAndMacroFillsLocation)
{
    test::WarningCapture capture;
    const int line = __LINE__ + 1;
    TOVI_SHOW_DEBUG_WARN("kaduhoz::Test::Run", L"m_spThing为空", L"author", L"2026-12-22");
    const auto warnings = capture.Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].file, "foundation/HostServicesTest");
    EXPECT_EQ(warnings[0].line, line);
    EXPECT_EQ(warnings[0].function, "kaduhoz::Test::Run");
    EXPECT_EQ(warnings[0].message, L"m_spThing为空");
    EXPECT_EQ(warnings[0].author, L"author");
    EXPECT_EQ(warnings[0].date, L"2026-12-22");
}

TEST(DebugWarnings, SourceTagKeepsFolderAndFileWithoutExtension)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/src/project/UploadWorker/UploadWorker.cpp", "UploadWorker/UploadWorker"},
        {"C:\\src\\UploadClient\\UploadClient.cpp", "UploadClient/UploadClient"},
        {"UploadTask/UploadTask.h", "UploadTask/UploadTask"},
        {"Plain.cpp", "Plain"},
        {"/a.b/File", "a.b/File"},
        {"", ""},
    };
    for (const auto& [path, tag] : cases)
        EXPECT_EQ(tovi::DebugMessageMgr::SourceTag(path), tag) << path;
    EXPECT_EQ(tovi::DebugMessageMgr::SourceTag(nullptr), "");
}

TEST(Translator, PassesTextThroughWithoutTranslationAndUsesInstalledTranslator)
{
    const auto* translator = tovi::TranslatorManager::Get();
    EXPECT_EQ(translator->Translate(L"KaduHozUploadService", L"“"), L"“");
    FixedTranslator fixed;
    QCoreApplication::installTranslator(&fixed);
    EXPECT_EQ(translator->Translate(L"KaduHozUploadService", L"“"), L"\"");
    EXPECT_EQ(translator->Translate(L"OtherContext", L"“"), L"“");
    QCoreApplication::removeTranslator(&fixed);
}

TEST(StringUtil, ConvertsUtf8AndReplacesInvalidBytes)
{
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"", L""},
        {"plain", L"plain"},
        {"\xE6\x9E\x84\xE4\xBB\xB6", L"构件"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
        {"\xEF\xBB\xBF" "bom", L"\uFEFF" L"bom"},
        {"a\xFF" "b", L"a\uFFFD" L"b"},
        {"\xE6\x9E", L"\uFFFD"},
        {std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)},
    };
    for (const auto& [utf8, wide] : cases) {
        const std::wstring converted = tovi::StringUtil::ToWString(utf8);
        // A truncated sequence may give one or more replacement characters.
        if (wide == L"\uFFFD")
            EXPECT_NE(converted.find(L'\uFFFD'), std::wstring::npos);
        else
            EXPECT_EQ(converted, wide);
    }
}

TEST(CipherUtils, Md5IsLowerCaseHex)
{
    EXPECT_EQ(CipherUtils::GetBytesMd5(QByteArray()), L"d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CipherUtils::GetBytesMd5(QByteArray("The quick brown fox jumps over the lazy dog")),
              L"9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(CipherUtils::GetBytesMd5(QByteArray(1, '\0')), L"93b885adfe0da089cdf634904fd59f71");
}

TEST(UrlEncoder, EncodesEverythingOutsideUnreservedSet)
{
    struct Case { QString text; QString encoding; QString encoded; };
    const std::vector<Case> cases = {
        {QStringLiteral("Door-1_a.b~"), QStringLiteral("utf-8"), QStringLiteral("Door-1_a.b~")},
        {QStringLiteral("a b&c=d/e?f#g%h+"), QStringLiteral("utf-8"), QStringLiteral("a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2B")},
        {QStringLiteral("构件"), QStringLiteral("utf-8"), QStringLiteral("%E6%9E%84%E4%BB%B6")},
        {QStringLiteral("构件"), QStringLiteral("GBK"), QStringLiteral("%B9%B9%BC%FE")},
        {QStringLiteral("构件"), QStringLiteral("no-such-encoding"), QStringLiteral("%E6%9E%84%E4%BB%B6")},
        {QString(), QStringLiteral("utf-8"), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UrlEncoder::Encode(c.text, c.encoding), c.encoded) << qPrintable(c.text);
}

TEST(UrlEncoder, LoggableAddressShowsNoPartOfAPassword)
{
    struct Case { const char* address; bool keepQuery; const char* shown; };
    const std::vector<Case> cases = {
        {"http://user:s3cret@host:8080/api", false, "http://host:8080/api"},
        {"http://user:s3?cret@host:8080", false, "http://host:8080"},
        {"http://user:s3#cret@host:8080/api", false, "http://host:8080/api"},
        {"http://user:s3@cr?et@host:8080/api?x=1", false, "http://host:8080/api"},
        {"https://user:s3@cr#et@host", true, "https://host"},
        // An "@" after the path is no user info.
        {"http://host:8080/a@b?mail=x@y", true, "http://host:8080/a@b?mail=x@y"},
        {"http://host:8080/a?k=v#f", false, "http://host:8080/a"},
    };
    for (const Case& c : cases) {
        const QString shown = UrlEncoder::LoggableAddress(QString::fromLatin1(c.address), c.keepQuery);
        EXPECT_EQ(shown, QString::fromLatin1(c.shown)) << c.address;
        EXPECT_FALSE(shown.contains(QLatin1String("s3")) || shown.contains(QLatin1String("cr"))
                     || shown.contains(QLatin1String("et@")))
            << c.address;
    }
}

TEST(TextFormat, PrintableEscapesControlsAndCharactersThatReorderOrHideText)
{
    struct Case { QString text; QString shown; };
    const std::vector<Case> cases = {
        {QStringLiteral("plain 构件 é 😀"), QStringLiteral("plain 构件 é 😀")},
        {QStringLiteral("a\nb\x1b[31m\x7f\u0085"), QStringLiteral("a\\x0ab\\x1b[31m\\x7f\\x85")},
        {QStringLiteral("\u202E\u202D\u202A\u202B\u202C"), QStringLiteral("\\u202E\\u202D\\u202A\\u202B\\u202C")},
        {QStringLiteral("\u2066\u2067\u2068\u2069\u200E\u200F\u061C"),
         QStringLiteral("\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C")},
        {QStringLiteral("\u200B\u200C\u200D\u2060\uFEFF\u2028\u2029"),
         QStringLiteral("\\u200B\\u200C\\u200D\\u2060\\uFEFF\\u2028\\u2029")},
        // A format character past the first plane, and halves of a pair alone.
        {QString::fromUcs4(U"tag\U000E0041"), QStringLiteral("tag\\U000E0041")},
        {QString(QChar(0xD83D)) + QLatin1Char('x') + QChar(0xDE00), QStringLiteral("\\uD83Dx\\uDE00")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextFormat::Printable(c.text), c.shown) << c.shown.toStdString();
}

TEST(HostSettings, ServicesKeepWhatTheHostSets)
{
    UserService::Get()->SetToken(L"tok");
    UserService::Get()->SetUserId(L"u1");
    EXPECT_EQ(UserService::Get()->GetToken(), L"tok");
    EXPECT_EQ(UserService::Get()->GetUserId(), L"u1");
    EXPECT_EQ(UserService::Get(), UserService::Get());

    EnvService::SetRybStructureEndPoint(L"http://127.0.0.1:1");
    EnvService::SetStoreServiceEndPoint(L"http://127.0.0.1:2/store");
    EXPECT_EQ(EnvService::GetRybStructureEndPoint(), L"http://127.0.0.1:1");
    EXPECT_EQ(EnvService::GetStoreServiceEndPoint(), L"http://127.0.0.1:2/store");

    EXPECT_FALSE(IComponent::FileSuffix.empty());
}

TEST(HostSettings, AppServiceFallsBackToApplicationAndFormatsVersion)
{
    AppService* app = AppService::Get();
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(app->GetProjectAppName(), L"kaduhoz-tests");
    EXPECT_EQ(app->GeFormattedProductVersion(L"0.0"), L"0.0");

    QCoreApplication::setApplicationVersion(QStringLiteral("3.1"));
    EXPECT_EQ(app->GeFormattedProductVersion(L"0.0"), L"3.1");

    const std::vector<std::pair<std::wstring, std::wstring>> versions = {
        {L"2.4.1", L"2.4.1"}, {L" v5.0 ", L"5.0"}, {L"", L"0.0"}, {L"   ", L"0.0"}};
    for (const auto& [raw, formatted] : versions) {
        app->SetProductVersion(raw);
        EXPECT_EQ(app->GeFormattedProductVersion(L"0.0"), formatted);
    }
    app->SetProjectAppName(L"");
    EXPECT_EQ(app->GetProjectAppName(), L"");
    app->SetProjectAppName(L"建模");
    EXPECT_EQ(app->GetProjectAppName(), L"建模");
}
