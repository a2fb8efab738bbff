#include "Report.h"

#include "Console.h"
#include "Units.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>

namespace kaduhoz::cli {

namespace {

using Step = FileRecord::Step;

constexpr int kMaxNameWidth = 40;
constexpr int kSizeWidth = 10;
constexpr int kMinStatusWidth = 36;
constexpr int kBarWidth = 20;

QString Shown(const QString& text)
{
    return Console::Escaped(text);
}

QString Dash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QString SizeText(const FileRecord& record)
{
    return record.size >= 0 ? Units::Bytes(static_cast<std::uint64_t>(record.size)) : QStringLiteral("-");
}

QString UploadText(const FileRecord& record, bool dryRun)
{
    if (dryRun && record.step == Step::Checked)
        return record.alreadyStored ? QStringLiteral("already stored") : QStringLiteral("would upload");
    if (record.alreadyStored)
        return QStringLiteral("already stored");
    if (record.uploaded)
        return QStringLiteral("uploaded");
    if (record.uploadFailed)
        return QStringLiteral("failed");
    return {};
}

QString ResultText(const FileRecord& record)
{
    switch (record.step) {
    case Step::Registered:
        return QStringLiteral("registered");
    case Step::Checked:
        return QStringLiteral("looked up");
    case Step::Interrupted:
        return QStringLiteral("interrupted");
    case Step::Skipped:
        return QStringLiteral("not started");
    default:
        return QStringLiteral("failed");
    }
}

QString PlainLine(const FileRecord& record)
{
    return QStringLiteral("%1 (%2): %3\n").arg(Shown(record.path), SizeText(record), Display::StatusText(record));
}

std::uint64_t Size(const FileRecord& record)
{
    return record.size > 0 ? static_cast<std::uint64_t>(record.size) : 0;
}

// Bytes of the batch dealt with: files done count whole, a POST under way
// with what it sent.
std::uint64_t BytesDone(const FileRecord& record)
{
    switch (record.step) {
    case Step::Pending:
    case Step::Hashing:
    case Step::Skipped:
        return 0;
    case Step::Uploading:
        return std::min(record.bytesSent, Size(record));
    case Step::Interrupted:
        return record.uploaded ? Size(record) : std::min(record.bytesSent, Size(record));
    default:
        return Size(record);
    }
}

QString Bar(double fraction)
{
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(kBarWidth - filled, QLatin1Char('-'))
        + QLatin1Char(']');
}

QString Percent(double fraction)
{
    return QStringLiteral("%1%").arg(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0), 3);
}

} // namespace

Display::Display(Mode mode, const std::vector<FileRecord>& records) : m_mode(mode), m_records(records) {}

QString Display::StatusText(const FileRecord& record)
{
    if (!record.retrying.isEmpty() && !record.Done())
        return Shown(record.retrying);
    switch (record.step) {
    case Step::Pending:
        return QStringLiteral("waiting");
    case Step::Hashing:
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
        QString text = QStringLiteral("registered as component %1").arg(Shown(record.componentId));
        if (record.alreadyStored)
            text += QStringLiteral(", already stored");
        if (record.exists)
            text += QStringLiteral(", already on the platform");
        if (record.attempts > 1)
            text += QStringLiteral(", after %1 attempts").arg(record.attempts);
        if (!record.remark.isEmpty())
            text += QStringLiteral(": ") + Shown(record.remark);
        return text;
    }
    case Step::Checked:
        return record.alreadyStored ? QStringLiteral("already stored: would not be uploaded")
                                    : QStringLiteral("would be uploaded");
    case Step::Failed:
        return record.error.isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed: ") + Shown(record.error);
    case Step::Interrupted:
        return QStringLiteral("interrupted: abandoned, not registered");
    case Step::Skipped:
        return record.error.isEmpty() ? QStringLiteral("not started") : QStringLiteral("not started: ") + Shown(record.error);
    }
    return {};
}

QString Display::DoneLine(const FileRecord& record) const
{
    const QString line = QStringLiteral("  %1  %2  %3")
                             .arg(Console::Pad(Console::ElideLeft(Shown(record.path), m_nameWidth), m_nameWidth),
                                  SizeText(record).rightJustified(kSizeWidth), StatusText(record));
    return Console::Elide(line, m_columns - 1);
}

QString Display::ActiveLine(const FileRecord& record, qint64 nowMs) const
{
    QString status;
    if (record.step == Step::Uploading) {
        const double size = static_cast<double>(Size(record));
        const double sent = static_cast<double>(std::min(record.bytesSent, Size(record)));
        const double fraction = size > 0 ? sent / size : 0.0;
        const double seconds = record.postStartedMs >= 0 ? (nowMs - record.postStartedMs) / 1000.0 : 0.0;
        const double rate = seconds > 0.2 ? sent / seconds : 0.0;
        status = QStringLiteral("%1 %2 / %3 %4  %5  ETA %6")
                     .arg(Bar(fraction), Units::Bytes(static_cast<std::uint64_t>(sent)),
                          Units::Bytes(static_cast<std::uint64_t>(size)), Percent(fraction), Units::Rate(rate),
                          rate > 0 ? Units::Duration((size - sent) / rate) : QStringLiteral("-"));
        if (!record.retrying.isEmpty())
            status = Shown(record.retrying);
        else if (record.attempts > 1)
            status += QStringLiteral("  attempt %1").arg(record.attempts);
    } else {
        status = StatusText(record);
    }
    const QString line = QStringLiteral("  %1  %2  %3")
                             .arg(Console::Pad(Console::ElideLeft(Shown(record.path), m_nameWidth), m_nameWidth),
                                  SizeText(record).rightJustified(kSizeWidth), status);
    return Console::Elide(line, m_columns - 1);
}

QString Display::BatchLine(qint64 nowMs) const
{
    int done = 0, failed = 0, total = 0;
    std::uint64_t bytes = 0, totalBytes = 0;
    for (const FileRecord& record : m_records) {
        ++total;
        if (record.Done())
            ++done;
        if (record.step == Step::Failed)
            ++failed;
        bytes += BytesDone(record);
        totalBytes += Size(record);
    }
    const double fraction = totalBytes > 0 ? static_cast<double>(bytes) / totalBytes : (done == total ? 1.0 : 0.0);
    const double seconds = (nowMs - m_beganMs) / 1000.0;
    const double rate = seconds > 0.2 ? bytes / seconds : 0.0;
    QString line = QStringLiteral("  %1 of %2 files done  %3 / %4 %5  %6  ETA %7")
                       .arg(done)
                       .arg(total)
                       .arg(Units::Bytes(bytes), Units::Bytes(totalBytes), Percent(fraction), Units::Rate(rate),
                            rate > 0 ? Units::Duration((totalBytes - bytes) / rate) : QStringLiteral("-"));
    if (failed > 0)
        line += QStringLiteral("  %1 failed").arg(failed);
    return Console::Elide(line, m_columns - 1);
}

void Display::Begin(int jobs, qint64 nowMs)
{
    m_beganMs = nowMs;
    if (m_mode == Mode::Live)
        m_columns = Console::Columns() > 20 ? Console::Columns() : 80;
    // The status is what changes: leave it room on a narrow terminal.
    const int nameLimit = qBound(12, m_columns - kSizeWidth - 6 - kMinStatusWidth, kMaxNameWidth);
    m_nameWidth = 4;
    for (const FileRecord& record : m_records)
        m_nameWidth = qMax(m_nameWidth, qMin(nameLimit, Console::DisplayWidth(Shown(record.path))));
    if (m_mode == Mode::Live) {
        // The block is redrawn in place only while all of it is on screen.
        const int rows = Console::Rows();
        if (rows > 0 && jobs + 2 > rows)
            m_mode = Mode::Plain;
    }
    m_shown.assign(m_records.size(), QString());
    m_regionLines = 0;
    for (size_t i = 0; i < m_records.size(); ++i) {
        // Files that failed their checks were named on standard error.
        if (m_records[i].Done())
            m_shown[i] = PlainLine(m_records[i]);
    }
    if (m_mode == Mode::Live) {
        for (size_t i = 0; i < m_records.size(); ++i) {
            if (m_records[i].Done()) {
                m_doneToShow.push_back(i);
                m_doneShown.insert(i);
            }
        }
        Redraw(nowMs);
    }
}

void Display::Update(size_t index)
{
    if (index >= m_records.size() || m_mode == Mode::Quiet)
        return;
    const FileRecord& record = m_records[index];
    if (m_mode == Mode::Plain) {
        const QString line = PlainLine(record);
        if (m_shown[index] != line)
            Console::Out(line);
        m_shown[index] = line;
        return;
    }
    if (record.Done() && m_doneShown.insert(index).second)
        m_doneToShow.push_back(index);
    m_dirty = true;
}

void Display::Tick(qint64 nowMs)
{
    if (m_mode == Mode::Live && m_dirty)
        Redraw(nowMs);
}

void Display::Redraw(qint64 nowMs)
{
    m_dirty = false;
    QString out;
    // Back to the block's first line, and clear from there down.
    if (m_regionLines > 0)
        out += QStringLiteral("\r\033[%1A").arg(m_regionLines);
    out += QStringLiteral("\r\033[J");
    for (size_t index : m_doneToShow)
        out += DoneLine(m_records[index]) + QLatin1Char('\n');
    m_doneToShow.clear();
    int lines = 0;
    for (const FileRecord& record : m_records) {
        if (record.Active()) {
            out += ActiveLine(record, nowMs) + QLatin1Char('\n');
            ++lines;
        }
    }
    out += BatchLine(nowMs) + QLatin1Char('\n');
    m_regionLines = lines + 1;
    Console::Out(out);
}

void Display::End(qint64 nowMs)
{
    if (m_mode != Mode::Live)
        return;
    Redraw(nowMs);
}

QString SummaryTable(const std::vector<FileRecord>& records, bool dryRun)
{
    QStringList headers = {QStringLiteral("FILE"), QStringLiteral("SIZE"), QStringLiteral("UPLOAD")};
    if (dryRun)
        headers << QStringLiteral("MD5") << QStringLiteral("NOTE");
    else
        headers << QStringLiteral("ATTEMPTS") << QStringLiteral("RESULT") << QStringLiteral("COMPONENT")
                << QStringLiteral("EXISTS") << QStringLiteral("NAME") << QStringLiteral("NOTE");
    std::vector<QStringList> rows;
    for (const FileRecord& record : records) {
        const bool registered = record.step == Step::Registered;
        const QString note = Shown(registered || record.step == Step::Checked ? record.remark : record.error);
        QStringList row = {Console::ElideLeft(Shown(record.path), 48), SizeText(record),
                           Dash(UploadText(record, dryRun))};
        if (dryRun) {
            row << Dash(record.md5) << note;
        } else {
            row << (record.attempts > 0 ? QString::number(record.attempts) : QStringLiteral("-")) << ResultText(record)
                << Dash(Shown(record.componentId))
                << (registered ? (record.exists ? QStringLiteral("yes") : QStringLiteral("no")) : QStringLiteral("-"))
                << Dash(Shown(record.registeredName)) << note;
        }
        rows.push_back(row);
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
            const bool right = c == 1 || c == 3;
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

namespace {

struct Counts
{
    int registered = 0, failed = 0, uploaded = 0, stored = 0, checked = 0, wouldUpload = 0;
    int interrupted = 0, notStarted = 0;
    std::uint64_t bytesSent = 0, bytesToUpload = 0;
};

Counts Count(const std::vector<FileRecord>& records)
{
    Counts counts;
    for (const FileRecord& record : records) {
        switch (record.step) {
        case Step::Registered:
            ++counts.registered;
            ++(record.alreadyStored ? counts.stored : counts.uploaded);
            break;
        case Step::Checked:
            ++counts.checked;
            if (record.alreadyStored) {
                ++counts.stored;
            } else {
                ++counts.wouldUpload;
                counts.bytesToUpload += Size(record);
            }
            break;
        case Step::Interrupted:
            ++counts.interrupted;
            break;
        case Step::Skipped:
            ++counts.notStarted;
            break;
        default:
            ++counts.failed;
        }
        if (record.uploaded)
            counts.bytesSent += Size(record);
    }
    return counts;
}

} // namespace

QString SummaryLine(const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs)
{
    const Counts counts = Count(records);
    const QString files = QStringLiteral("%1 %2").arg(records.size()).arg(records.size() == 1 ? QStringLiteral("file")
                                                                                               : QStringLiteral("files"));
    QString line;
    if (dryRun) {
        line = QStringLiteral("%1 looked up: %2 would be uploaded (%3), %4 already stored")
                   .arg(files)
                   .arg(counts.wouldUpload)
                   .arg(Units::Bytes(counts.bytesToUpload))
                   .arg(counts.stored);
        if (counts.failed > 0)
            line += QStringLiteral(", %1 failed").arg(counts.failed);
        if (counts.notStarted + counts.interrupted > 0)
            line += QStringLiteral(", %1 not looked up").arg(counts.notStarted + counts.interrupted);
        return line + QStringLiteral("; nothing was posted or registered\n");
    }
    line = QStringLiteral("%1: %2 registered").arg(files).arg(counts.registered);
    if (counts.registered > 0)
        line += QStringLiteral(" (%1 uploaded, %2 already stored)").arg(counts.uploaded).arg(counts.stored);
    if (counts.failed > 0)
        line += QStringLiteral(", %1 failed").arg(counts.failed);
    if (counts.interrupted > 0)
        line += QStringLiteral(", %1 interrupted (not registered)").arg(counts.interrupted);
    if (counts.notStarted > 0)
        line += QStringLiteral(", %1 not started").arg(counts.notStarted);
    line += QLatin1Char('\n');
    const double seconds = elapsedMs / 1000.0;
    line += QStringLiteral("%1 uploaded in %2 s (%3)\n")
                .arg(Units::Bytes(counts.bytesSent))
                .arg(seconds, 0, 'f', 1)
                .arg(Units::Rate(seconds > 0 ? counts.bytesSent / seconds : 0.0));
    return line;
}

QByteArray JsonReport(QJsonObject run, const std::vector<FileRecord>& records, bool dryRun, qint64 elapsedMs)
{
    QJsonArray tasks;
    for (const FileRecord& record : records) {
        auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
        const bool registered = record.step == Step::Registered;
        QJsonObject task;
        task.insert(QStringLiteral("id"), textOrNull(record.taskId));
        task.insert(QStringLiteral("file"), record.path);
        task.insert(QStringLiteral("targetName"), record.fileName);
        task.insert(QStringLiteral("size"), record.size >= 0 ? QJsonValue(static_cast<double>(record.size)) : QJsonValue());
        task.insert(QStringLiteral("sizeHuman"), record.size >= 0 ? QJsonValue(SizeText(record)) : QJsonValue());
        task.insert(QStringLiteral("sizeText"), textOrNull(record.sizeText));
        task.insert(QStringLiteral("state"), dryRun && record.step == Step::Checked ? QStringLiteral("checked")
                                                                                    : ResultText(record));
        task.insert(QStringLiteral("upload"), textOrNull(UploadText(record, dryRun)));
        task.insert(QStringLiteral("alreadyStored"), record.alreadyStored);
        task.insert(QStringLiteral("attempts"), record.attempts > 0 ? QJsonValue(record.attempts) : QJsonValue());
        task.insert(QStringLiteral("taskState"), textOrNull(record.taskState));
        task.insert(QStringLiteral("md5"), textOrNull(record.md5));
        task.insert(QStringLiteral("objectKey"), textOrNull(record.objectKey));
        task.insert(QStringLiteral("componentId"), textOrNull(record.componentId));
        task.insert(QStringLiteral("name"), textOrNull(record.registeredName));
        task.insert(QStringLiteral("remark"), textOrNull(record.remark));
        task.insert(QStringLiteral("exists"), registered ? QJsonValue(record.exists) : QJsonValue());
        task.insert(QStringLiteral("error"), textOrNull(record.error));
        tasks.append(task);
    }
    const Counts counts = Count(records);
    run.insert(QStringLiteral("tasks"), tasks);
    QJsonObject summary{{QStringLiteral("files"), static_cast<int>(records.size())},
                        {QStringLiteral("registered"), counts.registered},
                        {QStringLiteral("failed"), counts.failed},
                        {QStringLiteral("uploaded"), counts.uploaded},
                        {QStringLiteral("alreadyStored"), counts.stored},
                        {QStringLiteral("interrupted"), counts.interrupted},
                        {QStringLiteral("notStarted"), counts.notStarted},
                        {QStringLiteral("bytesUploaded"), static_cast<double>(counts.bytesSent)},
                        {QStringLiteral("bytesUploadedHuman"), Units::Bytes(counts.bytesSent)},
                        {QStringLiteral("seconds"), elapsedMs / 1000.0}};
    if (dryRun) {
        summary.insert(QStringLiteral("checked"), counts.checked);
        summary.insert(QStringLiteral("wouldUpload"), counts.wouldUpload);
        summary.insert(QStringLiteral("bytesToUpload"), static_cast<double>(counts.bytesToUpload));
        summary.insert(QStringLiteral("bytesToUploadHuman"), Units::Bytes(counts.bytesToUpload));
    }
    run.insert(QStringLiteral("summary"), summary);
    return QJsonDocument(run).toJson(QJsonDocument::Indented);
}

} // namespace kaduhoz::cli
