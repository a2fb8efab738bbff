#include "Report.h"

#include "Console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>

namespace kaduhoz::cli {

namespace {

constexpr int kMaxNameWidth = 40;
constexpr int kSizeWidth = 9;
constexpr int kMinStatusWidth = 36;

QString Dash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QString SizeText(const FileRecord& record)
{
    return Dash(record.sizeText);
}

QString UploadText(const FileRecord& record)
{
    if (record.alreadyStored)
        return QStringLiteral("already stored");
    if (record.uploaded)
        return QStringLiteral("uploaded");
    if (record.uploadFailed)
        return QStringLiteral("failed");
    return QStringLiteral("-");
}

QString PlainLine(const FileRecord& record)
{
    return QStringLiteral("%1 (%2): %3\n").arg(record.path, SizeText(record), Display::StatusText(record));
}

QString TaskStateName(const FileRecord& record)
{
    if (!record.task)
        return {};
    const QMetaEnum states = QMetaEnum::fromType<UploadTask::TaskState>();
    const char* name = states.valueToKey(record.task->State());
    return name ? QString::fromLatin1(name) : QString::number(record.task->State());
}

} // namespace

Display::Display(Mode mode) : m_mode(mode) {}

QString Display::StatusText(const FileRecord& record)
{
    using Step = FileRecord::Step;
    switch (record.step) {
    case Step::Pending:
        return QStringLiteral("waiting");
    case Step::Checking:
        return QStringLiteral("hashing, looking up...");
    case Step::Uploading:
        return QStringLiteral("uploading...");
    case Step::Uploaded:
        return QStringLiteral("uploaded, waiting to register");
    case Step::AlreadyStored:
        return QStringLiteral("already stored (nothing uploaded), waiting to register");
    case Step::Registering:
        return record.alreadyStored ? QStringLiteral("already stored, registering...")
                                    : QStringLiteral("uploaded, registering...");
    case Step::Registered: {
        QString text = QStringLiteral("registered as component %1").arg(record.componentId);
        if (record.alreadyStored)
            text += QStringLiteral(", already stored");
        if (record.exists)
            text += QStringLiteral(", already on the platform");
        if (!record.remark.isEmpty())
            text += QStringLiteral(": ") + record.remark;
        return text;
    }
    case Step::Failed:
        return record.error.isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed: ") + record.error;
    }
    return {};
}

QString Display::Line(const FileRecord& record) const
{
    const QString line = QStringLiteral("  %1  %2  %3")
                             .arg(Console::Pad(Console::ElideLeft(record.path, m_nameWidth), m_nameWidth),
                                  SizeText(record).rightJustified(kSizeWidth), StatusText(record));
    return Console::Elide(line, m_columns - 1);
}

void Display::Begin(const std::vector<FileRecord>& records)
{
    if (m_mode == Mode::Live)
        m_columns = Console::Columns() > 20 ? Console::Columns() : 80;
    // The status is what changes: leave it room on a narrow terminal.
    const int nameLimit = qBound(12, m_columns - kSizeWidth - 6 - kMinStatusWidth, kMaxNameWidth);
    m_nameWidth = 4;
    for (const FileRecord& record : records)
        m_nameWidth = qMax(m_nameWidth, qMin(nameLimit, Console::DisplayWidth(record.path)));
    if (m_mode == Mode::Live) {
        // The block is redrawn in place only while all of it is on screen.
        const int rows = Console::Rows();
        if (rows > 0 && records.size() + 1 >= static_cast<size_t>(rows))
            m_mode = Mode::Plain;
    }
    m_lines = 0;
    m_shown.clear();
    if (m_mode == Mode::Live) {
        QString block;
        for (size_t i = 0; i < records.size(); ++i) {
            m_shown[i] = Line(records[i]);
            block += m_shown[i] + QLatin1Char('\n');
        }
        m_lines = records.size();
        Console::Out(block);
    } else if (m_mode == Mode::Plain) {
        // Files that failed their checks were reported on standard error.
        for (size_t i = 0; i < records.size(); ++i)
            m_shown[i] = PlainLine(records[i]);
    }
}

void Display::Update(const std::vector<FileRecord>& records, size_t index)
{
    if (index >= records.size() || m_mode == Mode::Quiet)
        return;
    const FileRecord& record = records[index];
    if (m_mode == Mode::Plain) {
        const QString line = PlainLine(record);
        if (m_shown[index] != line)
            Console::Out(line);
        m_shown[index] = line;
        return;
    }
    if (index >= m_lines)
        return;
    const QString line = Line(record);
    if (m_shown[index] == line)
        return;
    m_shown[index] = line;
    const int up = static_cast<int>(m_lines - index);
    Console::Out(QStringLiteral("\033[%1A\r\033[2K%2\r\033[%1B").arg(up).arg(line));
}

void Display::End()
{
    m_lines = 0;
}

QString SummaryTable(const std::vector<FileRecord>& records)
{
    const QStringList headers = {QStringLiteral("FILE"),      QStringLiteral("SIZE"),   QStringLiteral("UPLOAD"),
                                 QStringLiteral("RESULT"),    QStringLiteral("COMPONENT"), QStringLiteral("EXISTS"),
                                 QStringLiteral("NAME"),      QStringLiteral("NOTE")};
    std::vector<QStringList> rows;
    for (const FileRecord& record : records) {
        const bool registered = record.step == FileRecord::Step::Registered;
        QString note = record.step == FileRecord::Step::Failed ? record.error : record.remark;
        rows.push_back({Console::ElideLeft(record.path, 48), SizeText(record), UploadText(record),
                        registered ? QStringLiteral("registered") : QStringLiteral("failed"),
                        Dash(record.componentId),
                        registered ? (record.exists ? QStringLiteral("yes") : QStringLiteral("no")) : QStringLiteral("-"),
                        Dash(record.registeredName), note});
    }
    std::vector<int> widths;
    for (const QString& header : headers)
        widths.push_back(Console::DisplayWidth(header));
    for (const QStringList& row : rows)
        for (int c = 0; c < row.size(); ++c)
            widths[c] = qMax(widths[c], Console::DisplayWidth(row[c]));

    auto format = [&widths](const QStringList& cells) {
        QString line;
        for (int c = 0; c < cells.size(); ++c) {
            const bool last = c + 1 == cells.size();
            // Numbers read best right-aligned.
            const bool right = c == 1;
            QString cell = cells[c];
            if (right)
                cell = QString(qMax(0, widths[c] - Console::DisplayWidth(cell)), QLatin1Char(' ')) + cell;
            else if (!last)
                cell = Console::Pad(cell, widths[c]);
            line += cell;
            if (!last)
                line += QStringLiteral("  ");
        }
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        return line + QLatin1Char('\n');
    };
    QString table = format(headers);
    for (const QStringList& row : rows)
        table += format(row);
    return table;
}

QString SummaryLine(const std::vector<FileRecord>& records)
{
    int registered = 0, failed = 0, uploaded = 0, stored = 0;
    for (const FileRecord& record : records) {
        if (record.step == FileRecord::Step::Registered) {
            ++registered;
            ++(record.alreadyStored ? stored : uploaded);
        } else {
            ++failed;
        }
    }
    QString line = QStringLiteral("%1 %2: %3 registered")
                       .arg(records.size())
                       .arg(records.size() == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                       .arg(registered);
    if (registered > 0)
        line += QStringLiteral(" (%1 uploaded, %2 already stored)").arg(uploaded).arg(stored);
    if (failed > 0)
        line += QStringLiteral(", %1 failed").arg(failed);
    return line + QLatin1Char('\n');
}

QByteArray JsonReport(QJsonObject run, const std::vector<FileRecord>& records)
{
    QJsonArray tasks;
    int registered = 0, failed = 0, uploaded = 0, stored = 0;
    for (const FileRecord& record : records) {
        const bool ok = record.step == FileRecord::Step::Registered;
        if (ok) {
            ++registered;
            ++(record.alreadyStored ? stored : uploaded);
        } else {
            ++failed;
        }
        auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
        QJsonObject task;
        task.insert(QStringLiteral("id"), record.task ? QJsonValue(QString::fromStdWString(record.task->Id()))
                                                      : QJsonValue());
        task.insert(QStringLiteral("file"), record.path);
        task.insert(QStringLiteral("targetName"), record.fileName);
        task.insert(QStringLiteral("size"), record.size >= 0 ? QJsonValue(static_cast<double>(record.size)) : QJsonValue());
        task.insert(QStringLiteral("sizeText"), textOrNull(record.sizeText));
        task.insert(QStringLiteral("state"), ok ? QStringLiteral("registered") : QStringLiteral("failed"));
        task.insert(QStringLiteral("upload"), UploadText(record) == QLatin1String("-") ? QJsonValue()
                                                                                         : QJsonValue(UploadText(record)));
        task.insert(QStringLiteral("alreadyStored"), record.alreadyStored);
        task.insert(QStringLiteral("taskState"), textOrNull(TaskStateName(record)));
        task.insert(QStringLiteral("md5"), textOrNull(record.md5));
        task.insert(QStringLiteral("objectKey"), textOrNull(record.objectKey));
        task.insert(QStringLiteral("componentId"), textOrNull(record.componentId));
        task.insert(QStringLiteral("name"), textOrNull(record.registeredName));
        task.insert(QStringLiteral("remark"), textOrNull(record.remark));
        task.insert(QStringLiteral("exists"), ok ? QJsonValue(record.exists) : QJsonValue());
        task.insert(QStringLiteral("error"), textOrNull(record.error));
        tasks.append(task);
    }
    run.insert(QStringLiteral("tasks"), tasks);
    run.insert(QStringLiteral("summary"), QJsonObject{{QStringLiteral("files"), static_cast<int>(records.size())},
                                                      {QStringLiteral("registered"), registered},
                                                      {QStringLiteral("failed"), failed},
                                                      {QStringLiteral("uploaded"), uploaded},
                                                      {QStringLiteral("alreadyStored"), stored}});
    return QJsonDocument(run).toJson(QJsonDocument::Indented);
}

} // namespace kaduhoz::cli
