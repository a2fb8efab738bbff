// What the command writes: control characters from file names and from the
// platform's texts escaped on the terminal and exact in the JSON, --quiet,
// --verbose about the token, --dry-run, and the live bars on a terminal.

#include "CliProcess.h"
#include "Console.h"
#include "LoopbackPlatform.h"

#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <ostream>
#include <set>

namespace kaduhoz::test {
namespace {

QJsonObject TaskAt(const QJsonObject& report, int index)
{
    return report.value(QStringLiteral("tasks")).toArray().at(index).toObject();
}

#ifndef _WIN32
// Two files of one name in two folders: the platform renames the second and
// its remark repeats the name, control characters and all.
TEST(OutputEscaping, ControlCharactersAreEscapedOnTheTerminalAndExactInJson)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    const QString escapeName = QStringLiteral("esc\x1b[31mred.kdc");
    const QString newlineName = QStringLiteral("line\nbreak\x85.kdc");
    const QStringList paths = {QString::fromStdWString(files.Write(QStringLiteral("one/") + escapeName, "first")),
                               QString::fromStdWString(files.Write(QStringLiteral("two/") + escapeName, "second")),
                               QString::fromStdWString(files.Write(newlineName, "third"))};

    // One file at a time: the second of the two names is the one renamed.
    const QStringList oneAtATime = {QStringLiteral("--jobs"), QStringLiteral("1")};
    const ProcessResult plain = RunUpload(QStringList(platform.Arguments()) << oneAtATime << QStringLiteral("--project")
                                                                            << QStringLiteral("plain") << paths);
    const ProcessResult json = RunUpload(QStringList(platform.Arguments()) << oneAtATime
                                         << QStringLiteral("--project") << QStringLiteral("json")
                                         << QStringLiteral("--json") << paths);

    ASSERT_EQ(plain.exitCode, 0) << plain.All().toStdString();
    const QString out = plain.All();
    EXPECT_FALSE(out.contains(QChar(0x1b))) << out.toStdString();
    EXPECT_FALSE(out.contains(QChar(0x85)));
    EXPECT_TRUE(out.contains(QStringLiteral("esc\\x1b[31mred.kdc")));
    EXPECT_TRUE(out.contains(QStringLiteral("line\\nbreak\\x85.kdc")));
    // The platform's remark about the new name, escaped the same way.
    EXPECT_TRUE(out.contains(QStringLiteral("“esc\\x1b[31mred(1).kdc”"))) << out.toStdString();
    for (const QString& line : plain.Out().split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("break"))) {
            EXPECT_TRUE(line.contains(QStringLiteral("line\\nbreak"))) << line.toStdString();
        }
    }

    ASSERT_EQ(json.exitCode, 0) << json.All().toStdString();
    const QJsonObject report = json.Json();
    EXPECT_EQ(TaskAt(report, 0).value(QStringLiteral("name")).toString(), escapeName);
    EXPECT_EQ(TaskAt(report, 1).value(QStringLiteral("name")).toString(), QStringLiteral("esc\x1b[31mred(1).kdc"));
    EXPECT_TRUE(TaskAt(report, 1).value(QStringLiteral("remark")).toString().contains(QStringLiteral("esc\x1b[31mred(1)")));
    EXPECT_EQ(TaskAt(report, 2).value(QStringLiteral("targetName")).toString(), newlineName);
    EXPECT_EQ(TaskAt(report, 2).value(QStringLiteral("file")).toString(), paths[2]);
}
#endif

// Bidi controls and zero-width characters reorder or hide what follows them
// on a terminal and take no column though counted as one: every text shown
// carries them escaped, and the escapes are what is counted.
TEST(OutputEscaping, BidiAndZeroWidthCharactersAreEscapedAndCountedAsShown)
{
    struct Case { QString text; QString shown; };
    const std::vector<Case> cases = {
        {QStringLiteral("invoice\u202Efdp.kdc"), QStringLiteral("invoice\\u202Efdp.kdc")},   // RLO
        {QStringLiteral("a\u202Db\u202Ac\u202Bd\u202C"), QStringLiteral("a\\u202Db\\u202Ac\\u202Bd\\u202C")},  // LRO, LRE, RLE, PDF
        {QStringLiteral("\u2066x\u2067y\u2068z\u2069"), QStringLiteral("\\u2066x\\u2067y\\u2068z\\u2069")},  // LRI, RLI, FSI, PDI
        {QStringLiteral("m\u200Em\u200Fm\u061C"), QStringLiteral("m\\u200Em\\u200Fm\\u061C")},  // LRM, RLM, ALM
        {QStringLiteral("z\u200Bz\u200Cz\u200Dz\u2060\uFEFF"),
         QStringLiteral("z\\u200Bz\\u200Cz\\u200Dz\\u2060\\uFEFF")},  // ZWSP, ZWNJ, ZWJ, WJ, BOM
        {QStringLiteral("tab\tline\u2028end"), QStringLiteral("tab\\tline\\u2028end")},
        {QStringLiteral("构件.kdc"), QStringLiteral("构件.kdc")},
    };
    for (const Case& c : cases) {
        const QString shown = cli::Console::Escaped(c.text);
        EXPECT_EQ(shown, c.shown) << c.shown.toStdString();
        EXPECT_EQ(cli::Console::DisplayWidth(shown), cli::Console::DisplayWidth(c.shown)) << c.shown.toStdString();
        EXPECT_EQ(cli::Console::ElideMiddle(shown, 12), cli::Console::ElideMiddle(c.shown, 12));
    }
}

#ifndef _WIN32
// The same names in a run: the live display, the table, the warning about
// two files of one name, the platform's remark; exact in the document.
TEST(OutputEscaping, BidiAndZeroWidthNamesReachNoScreenRaw)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    const QString reversed = QStringLiteral("report\u202Efdp.kdc");
    const QString hidden = QStringLiteral("zero\u200B\u2066width\u2069\u061C\uFEFF.kdc");
    files.Write(QStringLiteral("one/") + reversed, "first");
    files.Write(QStringLiteral("two/") + reversed, "second");
    files.Write(hidden, "third");
    const QStringList paths = {QStringLiteral("one/") + reversed, QStringLiteral("two/") + reversed, hidden};
    const QStringList arguments = QStringList(platform.Arguments()) << QStringLiteral("--jobs") << QStringLiteral("1");

    const ProcessResult plain = RunUpload(QStringList(arguments) << QStringLiteral("--project") << QStringLiteral("plain")
                                                                 << paths,
                                          CleanEnvironment(), files.Root());
    const ProcessResult live = RunUploadInTerminal(QStringList(arguments) << QStringLiteral("--table")
                                                                          << QStringLiteral("--project")
                                                                          << QStringLiteral("live") << paths,
                                                   100, 30, files.Root());
    const ProcessResult json = RunUpload(QStringList(arguments) << QStringLiteral("--project") << QStringLiteral("json")
                                                                << QStringLiteral("--json") << paths,
                                         CleanEnvironment(), files.Root());

    for (const ProcessResult* run : {&plain, &live}) {
        ASSERT_EQ(run->exitCode, 0) << run->All().toStdString();
        const QString all = run->All();
        for (const ushort raw : {0x202E, 0x200B, 0x2066, 0x2069, 0x061C, 0xFEFF})
            EXPECT_FALSE(all.contains(QChar(raw))) << std::hex << raw << "\n" << all.toStdString();
        EXPECT_TRUE(all.contains(QStringLiteral("report\\u202Efdp.kdc"))) << all.toStdString();
        EXPECT_TRUE(all.contains(QStringLiteral("zero\\u200B\\u2066width\\u2069\\u061C\\uFEFF.kdc")));
        // The platform renames the second: its remark repeats the name.
        EXPECT_TRUE(all.contains(QStringLiteral("report\\u202Efdp(1).kdc"))) << all.toStdString();
    }
    EXPECT_TRUE(plain.Err().contains(QStringLiteral("2 files are named report\\u202Efdp.kdc"))) << plain.Err().toStdString();

    ASSERT_EQ(json.exitCode, 0) << json.All().toStdString();
    const QJsonObject report = json.Json();
    EXPECT_EQ(TaskAt(report, 0).value(QStringLiteral("name")).toString(), reversed);
    EXPECT_EQ(TaskAt(report, 2).value(QStringLiteral("name")).toString(), hidden);
}
#endif

struct VerbosityCase
{
    const char* label;
    QStringList options;
    QString token;           // given with --token
    int exitCode;
    bool stdoutEmpty;
    QStringList inStderr;
    QStringList notInStderr;
};

void PrintTo(const VerbosityCase& value, std::ostream* out)
{
    *out << value.label;
}

class VerbosityTest : public ::testing::TestWithParam<VerbosityCase>
{
};

TEST_P(VerbosityTest, WritesWhatTheOptionPromises)
{
    const VerbosityCase& c = GetParam();
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    QStringList arguments = platform.Arguments(c.token);
    arguments << c.options << QString::fromStdWString(files.Write(QStringLiteral("wall.kdc"), "wall bytes"))
              << files.Path(QStringLiteral("missing.kdc"));

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, c.exitCode) << run.All().toStdString();
    EXPECT_EQ(run.out.isEmpty(), c.stdoutEmpty) << run.Out().toStdString();
    for (const QString& text : c.inStderr)
        EXPECT_TRUE(run.Err().contains(text)) << text.toStdString() << "\n" << run.Err().toStdString();
    for (const QString& text : c.notInStderr)
        EXPECT_FALSE(run.Err().contains(text)) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Options, VerbosityTest,
    ::testing::Values(
        VerbosityCase{"VerboseWithToken", {QStringLiteral("--verbose")}, LoopbackPlatform::kToken, 1, false,
                      {QStringLiteral("Authorization header: (set)"), QStringLiteral("store service: looking up"),
                       QStringLiteral("missing.kdc: no such file")},
                      {LoopbackPlatform::kToken, QStringLiteral("Authorization header: \n")}},
        // Only errors: the missing file, nothing of the registered one.
        VerbosityCase{"Quiet", {QStringLiteral("--quiet")}, LoopbackPlatform::kToken, 1, true,
                      {QStringLiteral("missing.kdc: no such file")},
                      {QStringLiteral("wall.kdc"), QStringLiteral("Authorization")}}),
    [](const ::testing::TestParamInfo<VerbosityCase>& info) { return info.param.label; });

TEST(DryRun, LooksUpEveryFileWithoutPostingOrRegistering)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    const QString stored = QString::fromStdWString(files.Write(QStringLiteral("stored.kdc"), "stored bytes"));
    const QString fresh = QString::fromStdWString(files.Write(QStringLiteral("fresh.kdc"), QByteArray(3000, 'f')));
    const ProcessResult first = RunUpload(QStringList(platform.Arguments()) << QStringLiteral("--json") << stored);
    ASSERT_EQ(first.exitCode, 0) << first.All().toStdString();
    const QString objectKey = TaskAt(first.Json(), 0).value(QStringLiteral("objectKey")).toString();

    const ProcessResult json = RunUpload(QStringList(platform.Arguments())
                                         << QStringLiteral("--dry-run") << QStringLiteral("--json") << stored << fresh);
    const ProcessResult text = RunUpload(QStringList(platform.Arguments()) << QStringLiteral("--dry-run") << stored << fresh);

    EXPECT_EQ(json.exitCode, 0) << json.All().toStdString();
    const QJsonObject report = json.Json();
    EXPECT_TRUE(report.value(QStringLiteral("dryRun")).toBool());
    const QJsonObject storedTask = TaskAt(report, 0);
    EXPECT_EQ(storedTask.value(QStringLiteral("state")).toString(), QStringLiteral("checked"));
    EXPECT_EQ(storedTask.value(QStringLiteral("upload")).toString(), QStringLiteral("already stored"));
    EXPECT_EQ(storedTask.value(QStringLiteral("objectKey")).toString(), objectKey);
    const QJsonObject freshTask = TaskAt(report, 1);
    EXPECT_EQ(freshTask.value(QStringLiteral("upload")).toString(), QStringLiteral("would upload"));
    EXPECT_EQ(freshTask.value(QStringLiteral("md5")).toString(), Md5Hex(QByteArray(3000, 'f')));
    EXPECT_TRUE(freshTask.value(QStringLiteral("componentId")).isNull());
    EXPECT_EQ(report.value(QStringLiteral("summary")).toObject().value(QStringLiteral("bytesToUploadHuman")).toString(),
              QStringLiteral("2.93 KiB"));
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_TRUE(text.Out().contains(QStringLiteral("2 files looked up: 1 would be uploaded (2.93 KiB), 1 already stored")))
        << text.Out().toStdString();
    // Only the first, real run posted and registered.
    EXPECT_EQ(platform.StoragePosts(), 1);
    EXPECT_EQ(platform.Components(), 1u);
}

#ifndef _WIN32
// A file large enough for several redraws while it is posted: the bar's
// figures advance, in binary units, and the batch line follows.
TEST(LiveProgress, BarShowsBytesPercentageAndUnitsAdvancing)
{
    TempFiles files;
    files.Write(QStringLiteral("large.kdc"), QByteArray(160 << 20, 'L'));

    const ProcessResult run = RunUploadInTerminal({QStringLiteral("--table"), QStringLiteral("large.kdc")}, 150, 30, files.Root());

    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.Out().toStdString();
    static const QRegularExpression bar(
        QStringLiteral("large\\.kdc +160\\.00 MiB +\\[[#-]{20}\\] ([\\d.]+) (B|KiB|MiB) / 160\\.00 MiB +(\\d+)%  \\S+ \\S+  ETA "));
    std::set<int> percentages;
    int last = -1;
    bool ordered = true;
    auto it = bar.globalMatch(run.Out());
    while (it.hasNext()) {
        const int percent = it.next().captured(3).toInt();
        ordered = ordered && percent >= last;
        last = percent;
        percentages.insert(percent);
    }
    EXPECT_GE(percentages.size(), 2u) << run.Out().toStdString();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(run.Out().contains(QRegularExpression(QStringLiteral("0 of 1 file done  [\\d.]+ (KiB|MiB) / 160\\.00 MiB"))));
    EXPECT_TRUE(run.Out().contains(QStringLiteral("1 of 1 file done  160.00 MiB / 160.00 MiB 100%")));
    EXPECT_TRUE(run.Out().contains(QRegularExpression(QStringLiteral("large\\.kdc +160\\.00 MiB +uploaded +1 +registered"))));
}
#endif

} // namespace
} // namespace kaduhoz::test
