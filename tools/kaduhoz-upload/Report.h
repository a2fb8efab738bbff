#pragma once

#include "FileRecord.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <vector>

namespace kaduhoz::cli {

// Shows where each file stands while the run goes on: on a terminal one live
// line per file, redrawn in place; elsewhere a plain line per change.
class Display
{
public:
    enum class Mode { Live, Plain, Quiet };

    explicit Display(Mode mode);

    void Begin(const std::vector<FileRecord>& records);
    void Update(const std::vector<FileRecord>& records, size_t index);
    void End();

    static QString StatusText(const FileRecord& record);

private:
    QString Line(const FileRecord& record) const;

    Mode m_mode;
    int m_nameWidth = 0;
    int m_columns = 80;
    size_t m_lines = 0;               // lines of the live block
    std::map<size_t, QString> m_shown;  // what each file's line says now
};

// The table printed at the end.
QString SummaryTable(const std::vector<FileRecord>& records);
// "3 files: 2 registered (1 uploaded, 1 already stored), 1 failed"
QString SummaryLine(const std::vector<FileRecord>& records);

// The --json document: `run` (platform, emulator, ...) with a "tasks" array
// and a "summary" object added.
QByteArray JsonReport(QJsonObject run, const std::vector<FileRecord>& records);

} // namespace kaduhoz::cli
