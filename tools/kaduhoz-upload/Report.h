#pragma once

#include "FileRecord.h"
#include "RateMeter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <set>
#include <utility>
#include <vector>

namespace kaduhoz::cli {

// Shows where the files stand while the run goes on. On a terminal that
// standard output is: a live block, redrawn in place at the terminal's
// current width, with a line for each file under way and one for the batch;
// above it a line for each file that failed (for every file that ended with
// `everyFile`). Where standard output goes elsewhere but standard error is a
// terminal, the batch line alone on standard error, rewritten with "\r" and
// never moving up: what another program writes there (`| head`) stays.
// Elsewhere: a line per file when it ends. Every text from outside (file
// names, the platform's texts) is shown with its control characters escaped.
class Display
{
public:
    enum class Mode {
        Live,             // the block on standard output, each file's end above it
        LiveOnError,      // one progress line on standard error, a line per file's end on standard output
        LiveOnErrorOnly,  // one progress line on standard error, nothing on standard output (--json)
        Steps,            // a line per step on standard output (--verbose)
        Ends,             // a line per file when it ends, and per passing note (a retry)
        Quiet,
    };

    // `records` is the run's, read at every redraw. `everyFile`: in the live
    // block, a line for every file that ended, not only for the failures.
    Display(Mode mode, const std::vector<FileRecord>& records, bool everyFile = true);

    // `jobs` is how many files can be under way at once.
    void Begin(int jobs, qint64 nowMs);
    // A file reached another step, or its note changed.
    void Update(size_t index);
    // Bytes were sent or hashed: the live block changes at the next tick.
    void Touch() { m_dirty = true; }
    // What the run waits for before any file moves ("checking the token
    // with ..."), shown in place of the batch's figures; empty: nothing.
    void Waiting(const QString& text);
    // Called at most ten times a second: redraws the live block if needed,
    // at the new width after a resize.
    void Tick(qint64 nowMs);
    // A message for standard error: the live block makes way for it.
    void Message(const QString& text);
    // Replaces the live block, once, by the final state.
    void End(qint64 nowMs);

    Mode CurrentMode() const { return m_mode; }
    // Something is redrawn as the run goes (after Begin): Tick wants calling.
    bool ShowsLive() const { return IsLive() && !m_ended; }
    // What the worker's reports can change on screen: the figures of a file
    // under way (live), or a step line (Steps).
    bool ShowsProgress() const { return ShowsLive() || m_mode == Mode::Steps; }

    static QString StatusText(const FileRecord& record);

private:
    struct Meter
    {
        int phase = 0;  // what it measures: 0 nothing, 1 hashing, 2 sending
        RateMeter rate;
    };
    // A line to write above the block at the next redraw: a file's end, or
    // a message (on standard error).
    struct Above
    {
        size_t index = 0;  // the file's, when `message` is empty
        QString message;
    };

    bool IsLive() const;
    bool OneLine() const;
    bool ShowsAbove(const FileRecord& record) const;
    QString DoneLine(const FileRecord& record) const;
    QString ActiveLine(const FileRecord& record, const Meter& meter, qint64 nowMs) const;
    QString BatchLine(qint64 nowMs, bool final) const;
    void Sample(qint64 nowMs);
    void TakeResize();
    void Redraw(qint64 nowMs, bool final);
    // The writes of one redraw: the block's, and messages' on standard error.
    std::vector<std::pair<std::FILE*, QString>> Frame(qint64 nowMs, bool final);
    int BlockRows() const;

    Mode m_mode;
    bool m_everyFile;
    std::FILE* m_stream = stdout;     // the live block's
    const std::vector<FileRecord>& m_records;
    int m_nameWidth = 0;
    int m_columns = 80;
    int m_rows = 0;                   // 0: unknown
    qint64 m_beganMs = 0;
    qint64 m_lastMs = 0;              // of the last redraw
    QString m_waiting;
    std::vector<int> m_blockWidths;   // columns of each line of the live block on screen
    std::vector<Above> m_above;       // to write above the block, in that order
    std::vector<QString> m_shown;     // line modes: what each file's last line said
    std::vector<Meter> m_meters;      // per file
    RateMeter m_batchRate;            // bytes sent: the batch's speed
    RateMeter m_workRate;             // bytes hashed and sent: the pace of its time left
    std::set<size_t> m_doneShown;
    bool m_dirty = false;
    bool m_ended = false;
};

// The table printed at the end, fitted to `columns` (0: no limit): the file,
// name and note columns are cut first; where even that does not fit, one
// record per file in "key: value" lines.
QString SummaryTable(const std::vector<FileRecord>& records, bool dryRun, int columns = 0);
// The text with its lines broken between words to fit `columns` (0: as it
// is); a broken line goes on indented.
QString WrapWords(const QString& text, int columns);
// After the table: "failed:" and a line for each file that did not get
// through with its whole reason, broken between words to fit `columns`;
// files that share an outcome and its reason share a line ("219 files not
// started: ..."). Empty when every file got through.
QString FailureList(const std::vector<FileRecord>& records, int columns = 0);
// "1 file", "2 files"
QString Counted(qint64 count, const char* one, const char* many);
// "3 files: 2 registered (1 uploaded, 1 already stored), 1 failed" and what
// was sent in how long.
QString SummaryLine(const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs);

// The --json document: `run` (platform, emulator, ...) with a "tasks" array
// and a "summary" object added.
QByteArray JsonReport(QJsonObject run, const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs);

} // namespace kaduhoz::cli
