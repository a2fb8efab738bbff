#pragma once

#include "FileRecord.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <set>
#include <vector>

namespace kaduhoz::cli {

// Shows where the files stand while the run goes on. On a terminal: a line
// for each file that is done, and below them a live block, redrawn in
// place, with a bar for each file under way and a line for the batch.
// Elsewhere: a plain line per step. Every text from outside (file names,
// the platform's texts) is shown with its control characters escaped.
class Display
{
public:
    enum class Mode { Live, Plain, Quiet };

    // `records` is the run's, read at every redraw.
    Display(Mode mode, const std::vector<FileRecord>& records);

    // `jobs` is how many files can be under way at once.
    void Begin(int jobs, qint64 nowMs);
    // A file reached another step.
    void Update(size_t index);
    // Bytes were sent: the live block changes at the next tick.
    void Touch() { m_dirty = true; }
    // Called at most ten times a second: redraws the live block if needed.
    void Tick(qint64 nowMs);
    void End(qint64 nowMs);

    Mode CurrentMode() const { return m_mode; }

    static QString StatusText(const FileRecord& record);

private:
    QString DoneLine(const FileRecord& record) const;
    QString ActiveLine(const FileRecord& record, qint64 nowMs) const;
    QString BatchLine(qint64 nowMs) const;
    void Redraw(qint64 nowMs);

    Mode m_mode;
    const std::vector<FileRecord>& m_records;
    int m_nameWidth = 0;
    int m_columns = 80;
    qint64 m_beganMs = 0;
    int m_regionLines = 0;            // lines of the live block on screen
    std::vector<size_t> m_doneToShow; // done since the last redraw, in that order
    std::vector<QString> m_shown;     // plain mode: what each file's last line said
    std::set<size_t> m_doneShown;
    bool m_dirty = false;
};

// The table printed at the end.
QString SummaryTable(const std::vector<FileRecord>& records, bool dryRun);
// "3 files: 2 registered (1 uploaded, 1 already stored), 1 failed" and what
// was sent in how long.
QString SummaryLine(const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs);

// The --json document: `run` (platform, emulator, ...) with a "tasks" array
// and a "summary" object added.
QByteArray JsonReport(QJsonObject run, const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs);

} // namespace kaduhoz::cli
