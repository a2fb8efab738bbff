// The live display on a terminal: redrawn at the new width after a resize,
// the percentage and the time left kept on a narrow one, "stalled" while the
// storage holds its answer, one final block after Ctrl-C; and where it goes
// when standard output is not the terminal.

#include "CliProcess.h"
#include "LoopbackPlatform.h"
#include "TerminalSession.h"

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <ostream>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

using devserver::Faults;

const QString kLongName = QStringLiteral("floor-1/zone-2/a-rather-long-component-name.kdc");

bool IsBatchLine(const QString& line)
{
    return line.contains(QRegularExpression(QStringLiteral("^  \\d+( of \\d+ files? done|/\\d+ files)")));
}

int CountLines(const QStringList& lines, const std::function<bool(const QString&)>& wanted)
{
    int count = 0;
    for (const QString& line : lines)
        count += wanted(line) ? 1 : 0;
    return count;
}

// A line of a file under way that shows a transfer, not a step between.
bool ShowsTransfer(const QString& line)
{
    return !IsBatchLine(line) && !line.contains(QLatin1String("register")) && !line.contains(QLatin1String("looking up"));
}

bool HasFigures(const QString& line)
{
    return line.contains(QRegularExpression(QStringLiteral("\\d+%  .*(ETA \\S+|stalled \\d+ s)")));
}

// The frames the command drew, each split into its lines: a frame goes from
// the return to the block's first row to the erase below its last line.
std::vector<QStringList> Frames(const QString& raw)
{
    static const QRegularExpression up(QStringLiteral("^\033\\[\\d+A"));
    std::vector<QStringList> frames;
    // The terminal writes each line feed as "\r\n".
    const QStringList parts = QString(raw).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QStringLiteral("\033[J"));
    for (int i = 0; i + 1 < parts.size(); ++i) {
        QStringList rows = parts[i].split(QStringLiteral("\033[K\n"));
        rows.removeLast();  // what follows the last line
        if (rows.isEmpty())
            continue;
        // Before the frame: the end of the last one, or what came first.
        rows[0] = rows[0].mid(rows[0].lastIndexOf(QLatin1Char('\r')) + 1).remove(up);
        QStringList lines;
        for (const QString& line : rows) {
            lines << line;
            if (IsBatchLine(line))
                break;
        }
        lines.removeAll(QString());
        frames.push_back(lines);
    }
    return frames;
}

class LiveDisplayTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_platform.Started()); }

    // The storage takes each upload in and holds its answer that long.
    void HoldStorage(int ms)
    {
        Faults faults;
        faults.storageDelayMs = ms;
        m_platform.Server().SetFaults(faults);
    }

    // On a terminal in use: its screen full of what came before.
    TerminalSession::Setup Session(const QStringList& files, int columns) const
    {
        TerminalSession::Setup setup;
        setup.arguments = QStringList(m_platform.Arguments()) << files;
        setup.columns = columns;
        setup.workingDir = m_files.Root();
        setup.earlierLines = setup.rows;
        return setup;
    }

    LoopbackPlatform m_platform;
    TempFiles m_files;
};

struct ResizeCase
{
    const char* label;
    int from;
    int to;
};

void PrintTo(const ResizeCase& value, std::ostream* out)
{
    *out << value.label;
}

class ResizeTest : public LiveDisplayTest, public ::testing::WithParamInterface<ResizeCase>
{
};

TEST_P(ResizeTest, LeavesOneBlockDrawnAtTheNewWidth)
{
    HoldStorage(60000);
    m_files.Write(kLongName, QByteArray(1 << 20, 'r'));
    TerminalSession session(Session({kLongName}, GetParam().from));
    ASSERT_TRUE(session.Started());
    const auto uploading = [](const TerminalScreen& screen) {
        const QStringList lines = screen.Lines();
        return lines.size() >= 2 && IsBatchLine(lines.last()) && lines[lines.size() - 2].contains(QLatin1String("100%"));
    };
    ASSERT_TRUE(session.WaitFor(uploading)) << session.Raw().toStdString();

    session.Resize(GetParam().to, 30);
    const int width = GetParam().to;
    // Redrawn: the batch line fits the new width.
    ASSERT_TRUE(session.WaitFor([width](const TerminalScreen& screen) {
        const QStringList lines = screen.Lines();
        return !lines.isEmpty() && IsBatchLine(lines.last()) && lines.last().size() < width;
    })) << session.Raw().toStdString();

    const QStringList lines = session.Screen().Lines();
    EXPECT_EQ(CountLines(lines, IsBatchLine), 1) << lines.join(QLatin1Char('\n')).toStdString();
    // The name may be cut to a few letters: its figures tell the file's line.
    const auto fileLine = [](const QString& line) { return !IsBatchLine(line) && line.contains(QLatin1String("100%")); };
    EXPECT_EQ(CountLines(lines, fileLine), 1) << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines.mid(lines.size() - 2)) {
        EXPECT_LT(line.size(), width) << line.toStdString();
        EXPECT_TRUE(HasFigures(line)) << line.toStdString();
    }
    session.Signal(SIGINT);
    EXPECT_EQ(session.Finish(), 130);
}

INSTANTIATE_TEST_SUITE_P(Widths, ResizeTest,
                         ::testing::Values(ResizeCase{"Narrower", 120, 60}, ResizeCase{"Wider", 60, 120},
                                           ResizeCase{"MuchNarrower", 160, 45}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.label); });

TEST_F(LiveDisplayTest, KeepsPercentageAndTimeLeftOnEveryLiveLineAt60Columns)
{
    // Held briefly: the upload stays on screen for a few redraws.
    HoldStorage(1500);
    m_files.Write(kLongName, QByteArray(32 << 20, 'n'));
    m_files.Write(QStringLiteral("b.kdc"), QByteArray(16 << 20, 'b'));
    TerminalSession session(Session({kLongName, QStringLiteral("b.kdc")}, 60));
    ASSERT_TRUE(session.Started());
    EXPECT_EQ(session.Finish(), 0) << session.Raw().toStdString();

    int transfers = 0;
    for (const QStringList& frame : Frames(session.Raw())) {
        for (const QString& line : frame) {
            EXPECT_LT(line.size(), 60) << line.toStdString();
            if (IsBatchLine(line) || !ShowsTransfer(line) || line.contains(QLatin1String("registered as")))
                continue;
            ++transfers;
            EXPECT_TRUE(HasFigures(line)) << line.toStdString();
            // The name gives way in its middle: both ends stay. How much of
            // them depends on the figures beside it (a slow machine shows a
            // rate and a time left while hashing), down to a few letters.
            if (!line.startsWith(QLatin1String("  b.kdc"))) {
                EXPECT_TRUE(line.contains(QRegularExpression(QStringLiteral("^  fl\\S*…\\S*e\\.kdc "))))
                    << line.toStdString();
            }
        }
        ASSERT_FALSE(frame.isEmpty());
        // Before any file moves, the batch line says what the run waits for.
        if (IsBatchLine(frame.last()) && !frame.last().contains(QLatin1String("2 of 2"))
            && !frame.last().contains(QLatin1String("checking the token"))) {
            EXPECT_TRUE(HasFigures(frame.last())) << frame.last().toStdString();
        }
    }
    EXPECT_GT(transfers, 0) << session.Raw().toStdString();
}

TEST_F(LiveDisplayTest, HeldAnswerShowsStalledInPlaceOfTheTimeLeft)
{
    HoldStorage(60000);
    m_files.Write(QStringLiteral("held.kdc"), QByteArray(1 << 20, 'h'));
    TerminalSession session(Session({QStringLiteral("held.kdc")}, 120));
    ASSERT_TRUE(session.Started());

    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) {
        const QStringList lines = screen.Lines();
        return lines.size() >= 2 && lines[lines.size() - 2].contains(QRegularExpression(QStringLiteral("held\\.kdc .*stalled \\d+ s")));
    })) << session.Raw().toStdString();
    const QStringList lines = session.Screen().Lines();
    EXPECT_FALSE(lines[lines.size() - 2].contains(QLatin1String("ETA"))) << lines[lines.size() - 2].toStdString();
    session.Signal(SIGINT);
    EXPECT_EQ(session.Finish(), 130);
}

// The store holds its answer: the file stays between its hash and the
// upload, and its line can only say it is hashed once the bytes hashed came
// through from the worker.
TEST_F(LiveDisplayTest, HashingReportsTheBytesReadUpToTheWholeFile)
{
    Faults faults;
    faults.storeDelayMs = 60000;
    m_platform.Server().SetFaults(faults);
    m_files.Write(QStringLiteral("hashed.kdc"), QByteArray(64 << 20, 'x'));
    TerminalSession session(Session({QStringLiteral("hashed.kdc")}, 120));
    ASSERT_TRUE(session.Started());

    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) {
        return screen.Lines().join(QLatin1Char('\n')).contains(
            QRegularExpression(QStringLiteral("hashed\\.kdc +64\\.00 MiB  hashed, looking up")));
    })) << session.Raw().toStdString();
    session.Signal(SIGINT);
    EXPECT_EQ(session.Finish(), 130);
}

TEST_F(LiveDisplayTest, CtrlCReplacesTheBlockOnceByTheFinalState)
{
    HoldStorage(60000);
    const QStringList names = {QStringLiteral("first.kdc"), QStringLiteral("second.kdc"), QStringLiteral("third.kdc")};
    for (const QString& name : names)
        m_files.Write(name, QByteArray(1 << 20, name[0].toLatin1()));
    // Every file's line and the table: asked for on a terminal.
    TerminalSession session(Session(QStringList{QStringLiteral("--table")} << names, 120));
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) {
        return screen.Lines().join(QLatin1Char('\n')).contains(QRegularExpression(QStringLiteral("first\\.kdc .*100%")));
    })) << session.Raw().toStdString();

    session.Signal(SIGINT);
    EXPECT_EQ(session.Finish(), 130);

    const QStringList lines = session.Screen().Lines();
    const std::string screen = lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(CountLines(lines, IsBatchLine), 1) << screen;
    EXPECT_EQ(CountLines(lines, [](const QString& line) { return line.contains(QLatin1String("ETA")); }), 0) << screen;
    EXPECT_EQ(CountLines(lines, [](const QString& line) { return line.contains(QLatin1String("SIGINT: stopping")); }), 1)
        << screen;
    for (const QString& name : names) {
        // Once above the summary, once in its table.
        EXPECT_EQ(CountLines(lines, [&name](const QString& line) { return line.startsWith(QLatin1String("  ") + name); }), 1)
            << name.toStdString() << "\n" << screen;
        EXPECT_EQ(CountLines(lines, [&name](const QString& line) { return line.startsWith(name); }), 1)
            << name.toStdString() << "\n" << screen;
    }
    EXPECT_TRUE(screen.find("  first.kdc     1.00 MiB  interrupted") != std::string::npos) << screen;
    // And once more, whole, among the failures.
    EXPECT_TRUE(screen.find("\nfailed:\n") != std::string::npos) << screen;
    // Every worker had a file: the closing words agree with how many were under way.
    const int abandoned = CountLines(lines, [](const QString& line) {
        return !line.startsWith(QLatin1Char(' ')) && line.contains(QLatin1String("the run was interrupted"));
    });
    const std::string closing = abandoned == 1 ? std::string("the file under way was abandoned")
                                               : "the " + std::to_string(abandoned) + " files under way were abandoned";
    EXPECT_TRUE(screen.find(closing) != std::string::npos) << closing << "\n" << screen;
}

struct TableCase
{
    const char* label;
    int columns;
    bool table;  // a table; else a record per file
};

void PrintTo(const TableCase& value, std::ostream* out)
{
    *out << value.label;
}

class SummaryWidthTest : public LiveDisplayTest, public ::testing::WithParamInterface<TableCase>
{
};

// Two files of one long name: the platform's remark about the second is
// longer than any terminal line here.
TEST_P(SummaryWidthTest, FitsTheTerminalAndKeepsTheWholeNoteInJson)
{
    const TableCase& c = GetParam();
    const QString name = QStringLiteral("a-component-name-long-enough-to-crowd-any-summary-table.kdc");
    const QStringList paths = {QStringLiteral("one/") + name, QStringLiteral("two/") + name};
    for (const QString& path : paths)
        m_files.Write(path, path.toUtf8());
    // One at a time: the second is the one renamed.
    TerminalSession session(
        Session(QStringList{QStringLiteral("--table"), QStringLiteral("--jobs"), QStringLiteral("1")} << paths, c.columns));
    ASSERT_TRUE(session.Started());
    EXPECT_EQ(session.Finish(), 0) << session.Raw().toStdString();

    QStringList lines = session.Screen().Lines();
    int last = -1;
    for (int i = 0; i < lines.size(); ++i)
        last = IsBatchLine(lines[i]) ? i : last;
    ASSERT_GE(last, 0) << session.Raw().toStdString();
    lines = lines.mid(last + 1);
    const std::string summary = lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines)
        EXPECT_LT(line.size(), c.columns) << line.toStdString();
    const int header = lines.indexOf(QRegularExpression(QStringLiteral("FILE +SIZE +UPLOAD.* NOTE")));
    EXPECT_EQ(header >= 0, c.table) << summary;
    if (c.table) {
        ASSERT_GE(lines.size(), header + 3) << summary;
        EXPECT_TRUE(lines[header + 2].startsWith(QLatin1String("two/"))) << summary;
        EXPECT_TRUE(lines[header + 2].endsWith(QStringLiteral("…"))) << summary;
    } else {
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  result: registered  component: \\d+"))).size(), 2)
            << summary;
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  note: .*…$"))).size(), 1) << summary;
    }

    const ProcessResult json = RunUpload(QStringList(m_platform.Arguments()) << QStringLiteral("--json")
                                                                             << QStringLiteral("--project")
                                                                             << QStringLiteral("again") << QStringLiteral("--jobs")
                                                                             << QStringLiteral("1") << paths,
                                         CleanEnvironment(), m_files.Root());
    const QJsonArray tasks = json.Json().value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), 2) << json.All().toStdString();
    const QString renamed = QString(name).replace(QStringLiteral(".kdc"), QStringLiteral("(1).kdc"));
    EXPECT_TRUE(tasks.at(1).toObject().value(QStringLiteral("remark")).toString().endsWith(renamed + QStringLiteral("”")));
}

INSTANTIATE_TEST_SUITE_P(Widths, SummaryWidthTest,
                         ::testing::Values(TableCase{"Wide", 140, true}, TableCase{"Columns60", 60, false}),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

struct RedirectCase
{
    const char* label;
    QStringList options;
    bool liveOnTerminal;  // the block is drawn on standard error
    bool endLines;        // standard output has a line per file, and the table
    bool json;            // standard output is the JSON document
};

void PrintTo(const RedirectCase& value, std::ostream* out)
{
    *out << value.label;
}

class RedirectTest : public LiveDisplayTest, public ::testing::WithParamInterface<RedirectCase>
{
};

TEST_P(RedirectTest, DrawsTheBlockWhereTheTerminalIs)
{
    const RedirectCase& c = GetParam();
    HoldStorage(300);
    const QStringList names = {QStringLiteral("one.kdc"), QStringLiteral("two.kdc")};
    for (const QString& name : names)
        m_files.Write(name, QByteArray(1 << 20, name[1].toLatin1()));  // two different files
    TerminalSession::Setup setup = Session(QStringList(c.options) << names, 120);
    setup.outputFile = m_files.Root() + QStringLiteral("/out.txt");
    TerminalSession session(setup);
    ASSERT_TRUE(session.Started());
    EXPECT_EQ(session.Finish(), 0) << session.Raw().toStdString();

    QFile file(setup.outputFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString out = QString::fromUtf8(file.readAll());
    const QString terminal = session.Raw();
    // One line, rewritten where it stands: never a move up over what others wrote.
    EXPECT_EQ(terminal.contains(QStringLiteral("\r  ") + QStringLiteral("0 of 2 files done")), c.liveOnTerminal)
        << terminal.toStdString();
    EXPECT_FALSE(terminal.contains(QRegularExpression(QStringLiteral("\033\\[\\d*A")))) << terminal.toStdString();
    EXPECT_EQ(terminal.contains(QRegularExpression(QStringLiteral("2 of 2 files done  2.00 MiB / 2.00 MiB 100%"))),
              c.liveOnTerminal)
        << terminal.toStdString();
    EXPECT_FALSE(out.contains(QChar(0x1b))) << out.toStdString();
    for (const QString& name : names) {
        const QRegularExpression ended(QStringLiteral("^%1 \\(1\\.00 MiB\\): registered as component \\d+$")
                                           .arg(QRegularExpression::escape(name)),
                                       QRegularExpression::MultilineOption);
        EXPECT_EQ(out.contains(ended), c.endLines) << out.toStdString();
    }
    EXPECT_EQ(out.contains(QRegularExpression(QStringLiteral("^FILE +SIZE"), QRegularExpression::MultilineOption)),
              c.endLines);
    EXPECT_EQ(QJsonDocument::fromJson(out.toUtf8()).isObject(), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Output, RedirectTest,
    ::testing::Values(RedirectCase{"Plain", {}, true, true, false},
                      RedirectCase{"Json", {QStringLiteral("--json")}, true, false, true},
                      RedirectCase{"NoProgress", {QStringLiteral("--no-progress")}, false, true, false},
                      RedirectCase{"Quiet", {QStringLiteral("--quiet")}, false, false, false}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.label); });


// Standard output into `head -3` on the same terminal: what was on the
// screen before and head's three lines stay; the progress line is never
// moved up over them, and the summary still comes, on standard error.
TEST_F(LiveDisplayTest, PipeIntoHeadKeepsTheLinesOfOthers)
{
    // One file at a time, each held: head has had its lines and is gone
    // well before the next one ends.
    HoldStorage(400);
    QStringList names;
    for (int i = 1; i <= 6; ++i) {
        names << QStringLiteral("piece-%1.kdc").arg(i);
        m_files.Write(names.last(), QByteArray(1000 * i, static_cast<char>('a' + i)));
    }
    TerminalSession::Setup setup = Session(QStringList{QStringLiteral("--jobs"), QStringLiteral("1")} << names, 100);
    setup.pipeTo = QStringLiteral("head -3");
    TerminalSession session(setup);
    ASSERT_TRUE(session.Started());
    session.Finish();

    const QStringList lines = session.Screen().Lines();
    const std::string screen = lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(session.Raw().contains(QRegularExpression(QStringLiteral("\033\\[\\d*A")))) << screen;
    for (int i = 1; i <= setup.earlierLines; ++i)
        EXPECT_EQ(lines.count(QStringLiteral("$ earlier output %1").arg(i)), 1) << i << "\n" << screen;
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("piece-\\d\\.kdc \\([\\d.]+ KiB\\): registered as component \\d+$")))
                  .size(),
              3)
        << screen;
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^6 files: "))).size(), 1) << screen;
}

struct SequenceCase
{
    const char* label;
    int earlierLines;        // on the screen before the command: 0 for a fresh one
    std::vector<int> widths; // after 80 columns, set just before the start
    int pauseMs;             // between resizes; 0: until the block is drawn again
};

void PrintTo(const SequenceCase& value, std::ostream* out)
{
    *out << value.label;
}

class ResizeSequenceTest : public LiveDisplayTest, public ::testing::WithParamInterface<SequenceCase>
{
};

std::vector<int> Alternating(int count)
{
    static const int widths[] = {50, 120, 80};
    std::vector<int> sequence;
    for (int i = 0; i < count; ++i)
        sequence.push_back(widths[i % 3]);
    sequence.push_back(50);
    return sequence;
}

// Three uploads held at 100 % while the terminal is resized: in the end one
// block at the bottom of the screen, drawn at the last width, nothing stale
// above it and no copy of it in the scrollback.
TEST_P(ResizeSequenceTest, LeavesNoCopyAndNoStaleLine)
{
    const SequenceCase& c = GetParam();
    HoldStorage(60000);
    QStringList names;
    for (int i = 1; i <= 3; ++i) {
        names << QStringLiteral("floor-%1/zone-2/a-rather-long-component-name-%1.kdc").arg(i);
        m_files.Write(names.last(), QByteArray(1 << 20, static_cast<char>('0' + i)));
    }
    TerminalSession::Setup setup = Session(QStringList{QStringLiteral("--jobs"), QStringLiteral("3")} << names, 120);
    setup.earlierLines = c.earlierLines;
    TerminalSession session(setup);
    ASSERT_TRUE(session.Started());
    session.Resize(80, setup.rows);
    const auto frames = [&session] { return session.Raw().count(QStringLiteral("\033[J")); };
    const auto held = [](const TerminalScreen& screen) {
        const QStringList rows = screen.ScreenRows();
        return rows.size() >= 4 && IsBatchLine(rows.last()) && rows.filter(QStringLiteral("100%")).size() >= 4;
    };
    ASSERT_TRUE(session.WaitFor(held)) << session.Raw().toStdString();

    for (const int width : c.widths) {
        session.Resize(width, setup.rows);
        QElapsedTimer pause;
        pause.start();
        const int drawn = frames();
        ASSERT_TRUE(session.WaitFor([&](const TerminalScreen&) {
            return c.pauseMs > 0 ? pause.elapsed() >= c.pauseMs : frames() >= drawn + 2;
        }));
    }
    const int drawn = frames();
    ASSERT_TRUE(session.WaitFor([&](const TerminalScreen&) { return frames() >= drawn + 2; }));

    const int width = c.widths.back();
    const QStringList rows = session.Screen().ScreenRows();
    const std::string screen = rows.join(QLatin1Char('\n')).toStdString();
    ASSERT_GE(rows.size(), 4) << screen;
    const QStringList block = rows.mid(rows.size() - 4);
    EXPECT_TRUE(IsBatchLine(block.last())) << screen;
    for (const QString& row : block) {
        EXPECT_LT(row.size(), width) << screen;
        EXPECT_TRUE(HasFigures(row)) << row.toStdString();
        EXPECT_TRUE(row.contains(QLatin1String("100%"))) << row.toStdString();
    }
    const QStringList lines = session.Screen().Lines();
    EXPECT_EQ(CountLines(lines, IsBatchLine), 1) << lines.join(QLatin1Char('\n')).toStdString();
    if (c.earlierLines > 0) {
        // Above the block the screen as it was, or rows the block keeps
        // blank; the rewrapped rows of an old block never slip into the
        // scrollback.
        for (const QString& row : rows.mid(0, rows.size() - 4))
            EXPECT_TRUE(row.isEmpty() || row.startsWith(QLatin1String("$ earlier output "))) << row.toStdString() << "\n" << screen;
        EXPECT_EQ(lines.filter(QStringLiteral("100%")).size(), 4) << lines.join(QLatin1Char('\n')).toStdString();
    }
    session.Signal(SIGINT);
    EXPECT_EQ(session.Finish(), 130);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ResizeSequenceTest,
    ::testing::Values(SequenceCase{"InUse80To50To120To50", 30, {50, 120, 50}, 0},
                      // A new window: the block starts at the screen's top.
                      SequenceCase{"Fresh80To50To120To50", 0, {50, 120, 50}, 0},
                      SequenceCase{"InUseFifteenResizesApart", 30, Alternating(14), 200},
                      SequenceCase{"FreshFifteenResizesApart", 0, Alternating(14), 200}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.label); });

// The screen's lines as one text, line breaks and indents as single blanks:
// a text broken over lines reads whole again.
QString Flat(const QStringList& lines)
{
    return lines.join(QLatin1Char(' ')).simplified();
}

// What the command wrote after its live block: the table, the failures, the totals.
QStringList AfterTheBlock(const QStringList& lines)
{
    int last = -1;
    for (int i = 0; i < lines.size(); ++i)
        last = IsBatchLine(lines[i]) ? i : last;
    return lines.mid(last + 1);
}

struct ReasonCase
{
    const char* label;
    int columns;
    bool table;  // a table; else a record per file
};

void PrintTo(const ReasonCase& value, std::ostream* out)
{
    *out << value.label;
}

class WholeReasonTest : public LiveDisplayTest, public ::testing::WithParamInterface<ReasonCase>
{
};

// The platform answers 500 with a reason longer than any line here: the
// table (or the records) keep their cut, and after them the "failed:" list
// has the reason whole, broken between words, once.
TEST_P(WholeReasonTest, ListsTheWholeReasonOnceAfterTheTable)
{
    const ReasonCase& c = GetParam();
    const QString path = QStringLiteral("walls/level-03/north-facade-panel.kdc");
    m_files.Write(path, QByteArray(3000, 'w'));
    Faults faults;
    faults.platformStatus = 500;
    m_platform.Server().SetFaults(faults);
    const QStringList options = {QStringLiteral("--table"), QStringLiteral("--retries"), QStringLiteral("0"), path};
    const ProcessResult json =
        RunUpload(QStringList(m_platform.Arguments()) << QStringLiteral("--json") << options, CleanEnvironment(), m_files.Root());
    const QString reason = json.Json().value(QStringLiteral("tasks")).toArray().at(0).toObject().value(QStringLiteral("error")).toString();
    ASSERT_GT(reason.size(), c.columns) << json.All().toStdString();

    TerminalSession session(Session(options, c.columns));
    ASSERT_TRUE(session.Started());
    EXPECT_NE(session.Finish(), 0);

    const QStringList summary = AfterTheBlock(session.Screen().Lines());
    const std::string text = summary.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : summary) {
        // Only a word longer than the terminal (an address) goes past it.
        EXPECT_TRUE(line.size() < c.columns || !line.trimmed().contains(QLatin1Char(' '))) << line.toStdString();
    }
    const int failed = summary.indexOf(QStringLiteral("failed:"));
    ASSERT_GT(failed, 0) << text;
    EXPECT_EQ(summary.indexOf(QRegularExpression(QStringLiteral("FILE +SIZE +UPLOAD.* NOTE"))) >= 0, c.table) << text;
    const QStringList before = summary.mid(0, failed);
    EXPECT_FALSE(Flat(before).contains(reason)) << text;
    EXPECT_TRUE(Flat(before).contains(reason.left(20) )) << text;
    EXPECT_TRUE(Flat(before).contains(QStringLiteral("…"))) << text;
    const int end = summary.indexOf(QString(), failed);
    ASSERT_GT(end, failed) << text;
    EXPECT_EQ(Flat(summary.mid(failed + 1, end - failed - 1)), path + QStringLiteral(": ") + reason) << text;
    EXPECT_EQ(Flat(summary).count(reason), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Widths, WholeReasonTest,
                         ::testing::Values(ReasonCase{"Columns160", 160, true}, ReasonCase{"Columns80", 80, false},
                                           ReasonCase{"Columns50", 50, false}),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.label); });

// The platform is slow: the batch line says what the run waits for while
// the token is checked; a Ctrl-C during a registration says which one it
// waits for and how long, and a second one that it may have gone through.
TEST_F(LiveDisplayTest, SaysWhatItWaitsFor)
{
    Faults faults;
    faults.platformDelayMs = 2000;
    faults.storageDelayMs = 1500;
    m_platform.Server().SetFaults(faults);
    m_files.Write(QStringLiteral("held.kdc"), QByteArray(1 << 20, 'h'));
    TerminalSession session(Session({QStringLiteral("held.kdc")}, 120));
    ASSERT_TRUE(session.Started());
    const QString checking = QStringLiteral("0 of 1 file done  checking the token with %1…").arg(m_platform.Server().PlatformUrl());
    ASSERT_TRUE(session.WaitFor([&](const TerminalScreen& screen) { return screen.Lines().contains(QStringLiteral("  ") + checking); }))
        << session.Raw().toStdString();
    // The policy goes at once; the upload is held at 100 %, and then the callback.
    faults.platformDelayMs = 0;
    m_platform.Server().SetFaults(faults);
    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) { return !screen.Lines().filter(QRegularExpression(QStringLiteral("held\\.kdc .*100%"))).isEmpty(); }))
        << session.Raw().toStdString();
    faults.platformDelayMs = 60000;
    m_platform.Server().SetFaults(faults);
    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) { return !screen.Lines().filter(QStringLiteral("registering")).isEmpty(); }))
        << session.Raw().toStdString();

    session.Signal(SIGINT);
    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) {
        return Flat(screen.Lines()).contains(QStringLiteral("waiting for the registration of held.kdc (up to 60 s); Ctrl-C again to stop now"));
    })) << session.Raw().toStdString();
    session.Signal(SIGINT);
    ASSERT_TRUE(session.WaitFor([](const TerminalScreen& screen) {
        return Flat(screen.Lines()).contains(QStringLiteral("stopped during the registration of held.kdc: it may have gone through"));
    })) << session.Raw().toStdString();
    session.Finish();
}

// A retry's reason is longer than a 60-column live line: its start stays on
// the file's line, and the whole of it is written above the block.
TEST_F(LiveDisplayTest, RetryReasonIsWrittenWholeAboveTheBlock)
{
    Faults faults;
    faults.storageStatus = 503;
    m_platform.Server().SetFaults(faults);
    m_files.Write(QStringLiteral("retry.kdc"), QByteArray(1 << 16, 'r'));
    TerminalSession session(Session({QStringLiteral("--retries"), QStringLiteral("1"), QStringLiteral("retry.kdc")}, 60));
    ASSERT_TRUE(session.Started());
    EXPECT_NE(session.Finish(), 0);

    const QStringList lines = session.Screen().Lines();
    const std::string screen = lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(Flat(lines).contains(QRegularExpression(
        QStringLiteral("retry\\.kdc: retrying in [\\d.]+ s \\(attempt 2 of 2\\): storage host \\S+ answered HTTP 503"))))
        << screen;
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 60) << line.toStdString();
}

struct QuietCase
{
    const char* label;
    QStringList options;
    bool everyFile;  // a line for each registered file, and the table
};

void PrintTo(const QuietCase& value, std::ostream* out)
{
    *out << value.label;
}

class QuietSuccessTest : public LiveDisplayTest, public ::testing::WithParamInterface<QuietCase>
{
};

// Three files go through, one is missing: by default the terminal shows the
// failure and the totals, not the files that went well.
TEST_P(QuietSuccessTest, ShowsTheFailuresAndTheTotals)
{
    const QuietCase& c = GetParam();
    const QStringList names = {QStringLiteral("ok-1.kdc"), QStringLiteral("ok-2.kdc"), QStringLiteral("ok-3.kdc")};
    for (const QString& name : names)
        m_files.Write(name, name.toUtf8());
    TerminalSession session(Session(QStringList(c.options) << names << QStringLiteral("missing.kdc"), 120));
    ASSERT_TRUE(session.Started());
    session.Finish();

    const QStringList lines = session.Screen().Lines();
    const std::string screen = lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& name : names)
        EXPECT_EQ(lines.filter(name).isEmpty(), !c.everyFile) << name.toStdString() << "\n" << screen;
    EXPECT_EQ(lines.indexOf(QRegularExpression(QStringLiteral("FILE +SIZE.*"))) >= 0, c.everyFile) << screen;
    const int failed = lines.indexOf(QStringLiteral("failed:"));
    ASSERT_GE(failed, 0) << screen;
    EXPECT_EQ(lines.value(failed + 1), QStringLiteral("  missing.kdc: no such file")) << screen;
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^4 files: 3 registered .*, 1 failed$"))).size(), 1) << screen;
}

INSTANTIATE_TEST_SUITE_P(Terminal, QuietSuccessTest,
                         ::testing::Values(QuietCase{"Default", {}, false},
                                           QuietCase{"Table", {QStringLiteral("--table")}, true},
                                           QuietCase{"Verbose", {QStringLiteral("-v")}, true}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.label); });

struct GroupCase
{
    const char* label;
    QString token;  // empty: the right one
    int storageStatus;
    int files;
    const char* group;    // the shared line of the failure list
    bool named;           // the files are named under it
    const char* batch;    // the end of the final batch line
};

void PrintTo(const GroupCase& value, std::ostream* out)
{
    *out << value.label;
}

class GroupedOutcomeTest : public LiveDisplayTest, public ::testing::WithParamInterface<GroupCase>
{
};

// Files that end alike, for one reason, share a line of the failure list;
// "done" counts only the files that ended.
TEST_P(GroupedOutcomeTest, SharesOneLineAndCountsOnlyEndedFilesDone)
{
    const GroupCase& c = GetParam();
    Faults faults;
    faults.storageStatus = c.storageStatus;
    m_platform.Server().SetFaults(faults);
    QStringList names;
    for (int i = 1; i <= c.files; ++i) {
        names << QStringLiteral("g%1.kdc").arg(i);
        m_files.Write(names.last(), QByteArray(1000 + i, 'g'));
    }
    TerminalSession::Setup setup = Session(names, 120);
    setup.arguments = QStringList(m_platform.Arguments(c.token.isEmpty() ? LoopbackPlatform::kToken : c.token)) << names;
    TerminalSession session(setup);
    ASSERT_TRUE(session.Started());
    EXPECT_NE(session.Finish(), 0);

    const QStringList lines = session.Screen().Lines();
    const std::string screen = lines.join(QLatin1Char('\n')).toStdString();
    const QStringList batch = lines.filter(QRegularExpression(QStringLiteral("^  \\d+ of \\d+ files done")));
    ASSERT_EQ(batch.size(), 1) << screen;
    EXPECT_TRUE(batch.first().endsWith(QLatin1String(c.batch))) << screen;
    const int failed = lines.indexOf(QStringLiteral("failed:"));
    ASSERT_GE(failed, 0) << screen;
    EXPECT_TRUE(lines.value(failed + 1).contains(QRegularExpression(QLatin1String(c.group)))) << screen;
    EXPECT_EQ(lines.value(failed + 2), c.named ? QStringLiteral("    ") + names.join(QStringLiteral(", ")) : QString()) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GroupedOutcomeTest,
    ::testing::Values(GroupCase{"NotStartedForARejectedToken", QStringLiteral("wrong-token-7"), 0, 5,
                                "^  5 files not started: the platform at \\S+ rejected the token", false,
                                "0 of 5 files done  0 B / 4.90 KiB   0%  5 not started"},
                      GroupCase{"FailedAlike", QString(), 403, 4,
                                "^  4 files failed: storage host \\S+ answered HTTP 403", true, "4 of 4 files done  0 B / 3.92 KiB   0%  4 failed"}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.label); });

#endif

// Without any terminal: one line per file as it ends, none per step.
TEST(PlainOutput, WritesOneLinePerFileWithoutATerminal)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    QStringList names;
    for (int i = 1; i <= 4; ++i) {
        names << QStringLiteral("part-%1.kdc").arg(i);
        files.Write(names.last(), QByteArray(1000 * i, 'p'));
    }
    names << QStringLiteral("missing.kdc");

    const ProcessResult run = RunUpload(QStringList(platform.Arguments()) << names, CleanEnvironment(), files.Root());

    EXPECT_EQ(run.exitCode, 1) << run.All().toStdString();
    const QStringList lines = run.Out().split(QLatin1Char('\n'));
    const int table = lines.indexOf(QRegularExpression(QStringLiteral("FILE +SIZE.*")));
    ASSERT_GT(table, 0) << run.Out().toStdString();
    for (const QString& name : names.mid(0, 4)) {
        int count = 0;
        for (const QString& line : lines.mid(0, table))
            count += line.startsWith(name + QLatin1Char(' ')) ? 1 : 0;
        EXPECT_EQ(count, 1) << name.toStdString() << "\n" << run.Out().toStdString();
    }
    // The file that failed its check was named on standard error before the run.
    EXPECT_TRUE(run.Err().contains(QStringLiteral("missing.kdc: no such file")));
    EXPECT_FALSE(lines.mid(0, table).join(QLatin1Char('\n')).contains(QLatin1String("missing.kdc")));
}

} // namespace
} // namespace kaduhoz::test
