// Which files a run takes: the same file named twice, files that would be
// registered under one name, names from their paths, globs, a list of paths,
// and selections that come out empty.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <ostream>
#include <set>

namespace kaduhoz::test {
namespace {

// One row of the table below: what lies in the working directory, the command line with its input,
// and what the run must then report. The rows are filled by position, so a field added in the
// middle shifts the values of each row after it. An empty {} stands for an empty list or no bytes.
struct SelectionCase
{
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique and keep to letters and digits, as googletest demands.
    const char* label;
    QStringList files;      // made under the working directory, each holding its own path
    QStringList arguments;  // besides the platform's
    // With no bytes here list.txt is not made at all, so a row cannot ask for an empty list file;
    // EmptyList sends its blank lines through standard input instead.
    QByteArray list;        // written to list.txt when not empty
    QByteArray input;       // standard input
    // The rows expect 0 when the selected files go through, 1 when a directory is given without
    // -r, 2 when a line list holds NUL bytes, and 6 when nothing is left to upload.
    int exitCode;
    // A file named more than once stands where it was named first: FileAlsoFoundUnderAFolder gives
    // proj/y.kdc and then the folder, so y comes before x.
    QStringList taken;      // the "file" of each task, in order
    QStringList names;      // the name each was registered under; empty: not asked
    // Each text has to occur somewhere in standard error, so it may be just the start or a part of
    // a message.
    QStringList inStderr;
    // Catches a message too many: "b.kdc: named" would turn up if a file given once were reported
    // as a duplicate.
    QStringList notInStderr;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SelectionCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const SelectionCase& value, std::ostream* out)
{
    *out << value.label;
}

class SelectionTest : public ::testing::TestWithParam<SelectionCase>
{
};

// Lays out the row's files, runs the command once among them and checks the result from three
// sides: the tasks of the JSON report, the text on standard error and the number of components the
// platform ends up with.
TEST_P(SelectionTest, TakesEachFileOnceUnderTheNameItWillHave)
{
    const SelectionCase& c = GetParam();
    LoopbackPlatform platform;
    // An assertion, not an expectation: without a platform to talk to, each later check would fail
    // for a reason that has nothing to do with the selection.
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    // With its own path as content no file equals another. Files of one name and one content
    // register as one component, so equal contents would upset both the names expected in
    // NamesCollideUnderRecursion and the component count at the end.
    for (const QString& file : c.files)
        files.Write(file, file.toUtf8());
    // A list of files cannot describe a folder without any, so it is made here for each row. It
    // lies beside proj, not in it, so the rows that recurse into proj do not meet it.
    QDir(files.Root()).mkpath(QStringLiteral("empty"));
    // The list lies in the working directory like the other files and can be uploaded itself:
    // FilesFromAList names list.txt in its own last line, which also has no line feed at its end.
    if (!c.list.isEmpty())
        files.Write(QStringLiteral("list.txt"), c.list);

    // Runs with the temporary root as working directory, which is why the rows can use relative
    // paths and expect them back unchanged in the report. --json supplies the tasks read below,
    // while messages are looked for on standard error.
    const ProcessResult run = RunUpload(QStringList(platform.Arguments()) << QStringLiteral("--json") << c.arguments,
                                        CleanEnvironment(), files.Root(), c.input);

    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.All().toStdString();
    QStringList taken;
    QStringList names;
    // Counted from the report, to be held against the platform's own count after the loop.
    size_t registered = 0;
    // If the report has no tasks, toArray gives an empty array and the loop does not run. The
    // lists then stay empty, which is what the rows with nothing to upload expect.
    for (const QJsonValue& task : run.Json().value(QStringLiteral("tasks")).toArray()) {
        // Being listed is not being registered: DirectoryWithoutRecursion expects the directory
        // among the tasks although it cannot be uploaded. Only the state decides what is counted.
        registered += task.toObject().value(QStringLiteral("state")).toString() == QLatin1String("registered") ? 1 : 0;
        // On Windows this turns backslashes into slashes, so one expected spelling serves there
        // too; elsewhere it changes nothing.
        taken << QDir::fromNativeSeparators(task.toObject().value(QStringLiteral("file")).toString());
        names << task.toObject().value(QStringLiteral("name")).toString();
        // A name of our own is no rename.
        if (task.toObject().value(QStringLiteral("name")).toString()
            == task.toObject().value(QStringLiteral("targetName")).toString()
            || c.arguments.contains(QStringLiteral("--name-from-path"))) {
            // The key must be there with an explicit null. A missing key would give an undefined
            // value, for which isNull is false, and the check would fail.
            EXPECT_TRUE(task.toObject().value(QStringLiteral("remark")).isNull()) << run.All().toStdString();
        }
    }
    // QStringList compares element by element, so a wrong order fails as well as a missing or an
    // extra file.
    EXPECT_EQ(taken, c.taken) << run.All().toStdString();
    // Rows that leave the names empty are about the selection alone, and their names go unchecked.
    if (!c.names.isEmpty()) {
        // Which of the same name the platform renames depends on which
        // registers first: the set is what is certain.
        QStringList expected = c.names;
        // Sorting both lists drops the order but keeps duplicates, so two files both reported as
        // part0.kdc would still fail. The list can be sorted in place because nothing reads it
        // afterwards.
        names.sort();
        expected.sort();
        EXPECT_EQ(names, expected);
    }
    // Ties the report to what really arrived: a file uploaded twice under two names, or one
    // reported as registered without being so, makes the two counts differ.
    EXPECT_EQ(platform.Components(), registered);
    for (const QString& text : c.inStderr)
        EXPECT_TRUE(run.Err().contains(text)) << text.toStdString() << "\n" << run.Err().toStdString();
    // The whole of standard error goes into the failure message, since the unwanted text alone
    // would not show what led to it.
    for (const QString& text : c.notInStderr)
        EXPECT_FALSE(run.Err().contains(text)) << text.toStdString() << "\n" << run.Err().toStdString();
}

// The bytes of a literal, NULs included.
template <size_t N>
QByteArray Nul(const char (&text)[N])
{
    // N counts the literal's closing NUL, which is left off. "proj/b.txt\0proj/sub/c.kdc" gives 10
    // + 1 + 14 = 25 bytes, where a plain const char* would end after the first 10. A digit right
    // after \0 in a literal would be read as part of the octal escape.
    return QByteArray(text, static_cast<int>(N - 1));
}

// Three files share one name at different depths and the fourth has its own, so the same tree
// shows both the collision and how --name-from-path resolves it: proj/f2/deep/part0.kdc becomes
// f2_deep_part0.kdc, while notes.txt keeps its name.
const QStringList kTree = {QStringLiteral("proj/f1/part0.kdc"), QStringLiteral("proj/f2/part0.kdc"),
                           QStringLiteral("proj/f2/deep/part0.kdc"), QStringLiteral("proj/notes.txt")};
const QStringList kMixed = {QStringLiteral("proj/a.kdc"), QStringLiteral("proj/b.txt"),
                            QStringLiteral("proj/sub/c.kdc"), QStringLiteral("proj/sub/d.txt")};

// Some numbers in the messages need counting. a.kdc, ./a.kdc and a.kdc again are one file named 3
// times. Three files called part0.kdc leave two to rename, hence (1) and (2). OnlyHiddenEntries
// has three files but 2 hidden entries, .a.kdc and .git, because a skipped folder counts once
// whatever it holds. EverythingExcluded counts the 4 files of kMixed. Blank lines and empty
// NUL-separated names in a list are passed over, as FilesFromAList and FilesFromNulSeparated show.
INSTANTIATE_TEST_SUITE_P(
    Batches, SelectionTest,
    ::testing::Values(
        SelectionCase{"SameFileThreeTimes",
                      {QStringLiteral("a.kdc"), QStringLiteral("b.kdc")},
                      {QStringLiteral("a.kdc"), QStringLiteral("b.kdc"), QStringLiteral("./a.kdc"), QStringLiteral("a.kdc")},
                      {}, {}, 0,
                      {QStringLiteral("a.kdc"), QStringLiteral("b.kdc")},
                      {},
                      {QStringLiteral("a.kdc: named 3 times, taken once")},
                      {QStringLiteral("b.kdc: named")}},
        SelectionCase{"FileAlsoFoundUnderAFolder",
                      {QStringLiteral("proj/x.kdc"), QStringLiteral("proj/y.kdc")},
                      {QStringLiteral("proj/y.kdc"), QStringLiteral("-r"), QStringLiteral("proj/")},
                      {}, {}, 0,
                      {QStringLiteral("proj/y.kdc"), QStringLiteral("proj/x.kdc")},
                      {},
                      {QStringLiteral("proj/y.kdc: named 2 times, taken once")},
                      {}},
        SelectionCase{"NamesCollideUnderRecursion",
                      kTree,
                      {QStringLiteral("-r"), QStringLiteral("proj")},
                      {}, {}, 0,
                      {QStringLiteral("proj/f1/part0.kdc"), QStringLiteral("proj/f2/deep/part0.kdc"),
                       QStringLiteral("proj/f2/part0.kdc"), QStringLiteral("proj/notes.txt")},
                      {QStringLiteral("part0.kdc"), QStringLiteral("part0(1).kdc"), QStringLiteral("part0(2).kdc"),
                       QStringLiteral("notes.txt")},
                      {QStringLiteral("3 files are named part0.kdc: the platform will rename them part0(1).kdc … "
                                      "part0(2).kdc (--name-from-path")},
                      {QStringLiteral("notes.txt")}},
        SelectionCase{"NamesFromTheirPaths",
                      kTree,
                      {QStringLiteral("-r"), QStringLiteral("--name-from-path"), QStringLiteral("proj")},
                      {}, {}, 0,
                      {QStringLiteral("proj/f1/part0.kdc"), QStringLiteral("proj/f2/deep/part0.kdc"),
                       QStringLiteral("proj/f2/part0.kdc"), QStringLiteral("proj/notes.txt")},
                      {QStringLiteral("f1_part0.kdc"), QStringLiteral("f2_deep_part0.kdc"),
                       QStringLiteral("f2_part0.kdc"), QStringLiteral("notes.txt")},
                      {},
                      {QStringLiteral("are named")}},
        SelectionCase{"IncludeByFileName",
                      kMixed,
                      {QStringLiteral("-r"), QStringLiteral("--include"), QStringLiteral("*.kdc"), QStringLiteral("proj")},
                      {}, {}, 0,
                      {QStringLiteral("proj/a.kdc"), QStringLiteral("proj/sub/c.kdc")},
                      {},
                      {},
                      {}},
        SelectionCase{"IncludeByPathBelowTheFolder",
                      kMixed,
                      {QStringLiteral("-r"), QStringLiteral("--include=sub/*"), QStringLiteral("--exclude"),
                       QStringLiteral("*.txt"), QStringLiteral("proj")},
                      {}, {}, 0,
                      {QStringLiteral("proj/sub/c.kdc")},
                      {},
                      {},
                      {}},
        SelectionCase{"ExcludeAFolderAcrossLevels",
                      kMixed,
                      {QStringLiteral("-r"), QStringLiteral("--exclude"), QStringLiteral("**/sub/**"),
                       QStringLiteral("--exclude"), QStringLiteral("b.*"), QStringLiteral("proj")},
                      {}, {}, 0,
                      {QStringLiteral("proj/a.kdc")},
                      {},
                      {},
                      {}},
        SelectionCase{"FilesFromAList",
                      kMixed,
                      {QStringLiteral("--files-from"), QStringLiteral("list.txt")},
                      "proj/sub/d.txt\n\nlist.txt", {}, 0,
                      {QStringLiteral("proj/sub/d.txt"), QStringLiteral("list.txt")},
                      {},
                      {},
                      {}},
        SelectionCase{"FilesFromStandardInput",
                      kMixed,
                      {QStringLiteral("proj/b.txt"), QStringLiteral("--files-from"), QStringLiteral("-")},
                      {}, "proj/sub/c.kdc\n\nproj/a.kdc\n", 0,
                      {QStringLiteral("proj/b.txt"), QStringLiteral("proj/sub/c.kdc"), QStringLiteral("proj/a.kdc")},
                      {},
                      {},
                      {}},
        // A carriage return belongs to the name: the file without it is not taken instead.
        SelectionCase{"FilesFromKeepsCarriageReturns",
                      {QStringLiteral("proj/a.kdc"), QStringLiteral("proj/a.kdc\r"), QStringLiteral(" proj/b.kdc ")},
                      {QStringLiteral("--files-from"), QStringLiteral("-")},
                      {}, "proj/a.kdc\r\n proj/b.kdc \n", 0,
                      {QStringLiteral("proj/a.kdc\r"), QStringLiteral(" proj/b.kdc ")},
                      {},
                      {},
                      {}},
        SelectionCase{"FilesFromNulSeparated",
                      {QStringLiteral("proj/a.kdc"), QStringLiteral("proj/new\nline.kdc"), QStringLiteral("proj/c.kdc")},
                      {QStringLiteral("--files-from0"), QStringLiteral("list.txt")},
                      Nul("proj/a.kdc\0proj/new\nline.kdc\0\0proj/c.kdc\0"), {}, 0,
                      {QStringLiteral("proj/a.kdc"), QStringLiteral("proj/new\nline.kdc"), QStringLiteral("proj/c.kdc")},
                      {},
                      {},
                      {}},
        SelectionCase{"NulSeparatedFromStandardInput",
                      kMixed,
                      {QStringLiteral("-0"), QStringLiteral("--files-from"), QStringLiteral("-")},
                      {}, Nul("proj/b.txt\0proj/sub/c.kdc"), 0,
                      {QStringLiteral("proj/b.txt"), QStringLiteral("proj/sub/c.kdc")},
                      {},
                      {},
                      {}},
        // Read as lines, a find -print0 list would end at its first name.
        SelectionCase{"NulInALineList",
                      kMixed,
                      {QStringLiteral("--files-from"), QStringLiteral("-")},
                      {}, Nul("proj/a.kdc\0proj/b.txt\0proj/sub/c.kdc\0"), 2,
                      {},
                      {},
                      {QStringLiteral("standard input holds NUL bytes"), QStringLiteral("--files-from0")},
                      {}},
        SelectionCase{"EmptyFolder",
                      {},
                      {QStringLiteral("-r"), QStringLiteral("empty")},
                      {}, {}, 6,
                      {},
                      {},
                      {QStringLiteral("nothing to upload")},
                      {QStringLiteral("hidden")}},
        SelectionCase{"OnlyHiddenEntries",
                      {QStringLiteral("dots/.a.kdc"), QStringLiteral("dots/.git/x"), QStringLiteral("dots/.git/y")},
                      {QStringLiteral("-r"), QStringLiteral("dots")},
                      {}, {}, 6,
                      {},
                      {},
                      {QStringLiteral("nothing to upload (2 hidden entries skipped; --hidden takes them)")},
                      {}},
        SelectionCase{"EverythingExcluded",
                      kMixed,
                      {QStringLiteral("-r"), QStringLiteral("--exclude"), QStringLiteral("*"), QStringLiteral("proj")},
                      {}, {}, 6,
                      {},
                      {},
                      {QStringLiteral("nothing to upload (4 files left out by --include/--exclude)")},
                      {}},
        SelectionCase{"EmptyList",
                      {},
                      {QStringLiteral("--files-from"), QStringLiteral("-")},
                      {}, "\n\n", 6,
                      {},
                      {},
                      {QStringLiteral("nothing to upload")},
                      {}},
        SelectionCase{"DirectoryWithoutRecursion",
                      kMixed,
                      {QStringLiteral("proj"), QStringLiteral("proj/a.kdc")},
                      {}, {}, 1,
                      {QStringLiteral("proj"), QStringLiteral("proj/a.kdc")},
                      {},
                      {QStringLiteral("proj: is a directory (use -r)")},
                      {}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.label); });

// One row for files that share a name and differ, or not, in content: what is written, what is
// foretold and how many names come out of it.
struct ContentCase
{
    const char* label;
    QList<QByteArray> contents;  // of proj/fN/part.kdc, one each
    // Read as Latin-1 in the test, so the text has to stay plain ASCII.
    const char* warning;         // on standard error; "" for none
    int names;                   // the names the platform registers them under
};

void PrintTo(const ContentCase& value, std::ostream* out)
{
    *out << value.label;
}

class SameNameContentTest : public ::testing::TestWithParam<ContentCase>
{
};

// Files of one name and one content register as one component: no rename
// is foretold for them, only for the contents that differ.
TEST_P(SameNameContentTest, ForetellsRenamesOnlyForDifferentContents)
{
    // The contents are numbered into folders: the first goes to proj/f0/part.kdc, the second to
    // proj/f1/part.kdc, and so on, which makes the names collide and leaves the bytes as the only
    // difference.
    const ContentCase& c = GetParam();
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    for (int i = 0; i < c.contents.size(); ++i)
        files.Write(QStringLiteral("proj/f%1/part.kdc").arg(i), c.contents[i]);

    // One job keeps a single file under way at a time, so the outcome does not hang on which of
    // several registers first.
    const ProcessResult run = RunUpload(QStringList(platform.Arguments()) << QStringLiteral("--json") << QStringLiteral("--jobs")
                                                                          << QStringLiteral("1") << QStringLiteral("-r")
                                                                          << QStringLiteral("proj"),
                                        CleanEnvironment(), files.Root());

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    if (*c.warning == '\0') {
        // Both forms of the warning contain these words, so their absence means that no collision
        // was reported in either form.
        EXPECT_FALSE(run.Err().contains(QStringLiteral("are named"))) << run.Err().toStdString();
    } else {
        EXPECT_TRUE(run.Err().contains(QLatin1String(c.warning))) << run.Err().toStdString();
    }
    // A set, because files registered as one component report the same name and must count once.
    std::set<QString> names;
    for (const QJsonValue& task : run.Json().value(QStringLiteral("tasks")).toArray())
        names.insert(task.toObject().value(QStringLiteral("name")).toString());
    // For "same", "other", "same" three tasks yield two names, part.kdc and part(1).kdc.
    EXPECT_EQ(names.size(), static_cast<size_t>(c.names)) << run.Out().toStdString();
}

// The warning counts files first and then different contents: three files with two contents read
// "3 files ..., 2 of them different", and only one rename follows. Where no two contents are equal
// the second number is left out. "abcd" and "abce" are both 4 bytes long, so comparing sizes alone
// would miss that rename.
INSTANTIATE_TEST_SUITE_P(
    Batches, SameNameContentTest,
    ::testing::Values(ContentCase{"AllTheSame", {"same", "same", "same"}, "", 1},
                      ContentCase{"TwoOfThreeTheSame", {"same", "other", "same"},
                                  "3 files are named part.kdc, 2 of them different: the platform will rename the second part(1).kdc", 2},
                      // Equal sizes, other bytes.
                      ContentCase{"SameSizeOtherBytes", {"abcd", "abce"},
                                  "2 files are named part.kdc: the platform will rename the second part(1).kdc", 2}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.label; });

} // namespace
} // namespace kaduhoz::test
