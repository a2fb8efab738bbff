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
constexpr int kRateWidth = 12;
constexpr qint64 kStallMs = 5000;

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

QString PlainLine(const FileRecord& record, const QString& status)
{
    return QStringLiteral("%1 (%2): %3\n").arg(Shown(record.path), SizeText(record), status);
}

QString PlainLine(const FileRecord& record)
{
    return PlainLine(record, Display::StatusText(record));
}

std::uint64_t Size(const FileRecord& record)
{
    return record.size > 0 ? static_cast<std::uint64_t>(record.size) : 0;
}

// Bytes of the batch that went: files through count whole, a POST under way
// with what it sent; a failed or abandoned file counts nothing.
std::uint64_t BytesDone(const FileRecord& record)
{
    switch (record.step) {
    case Step::Pending:
    case Step::Hashing:
    case Step::Skipped:
    case Step::Failed:
        return 0;
    case Step::Uploading:
        return std::min(record.bytesSent, Size(record));
    case Step::Interrupted:
        return record.uploaded ? Size(record) : 0;
    default:
        return Size(record);
    }
}

// Bytes that went over the wire: what sets the speed. A file the store held
// already is done without any.
std::uint64_t BytesMoved(const FileRecord& record)
{
    if (record.step == Step::Uploading)
        return std::min(record.bytesSent, Size(record));
    return record.uploaded ? Size(record) : 0;
}

// Work on a file is reading it to hash it, then sending it: the time left of
// the batch is the work left at the pace of the work done.
std::uint64_t HashedPart(const FileRecord& record)
{
    if (record.step == Step::Pending || record.step == Step::Skipped)
        return 0;
    if (record.step == Step::Hashing || record.step == Step::Failed || record.step == Step::Interrupted)
        return std::min(record.bytesHashed, Size(record));
    return Size(record);
}

std::uint64_t WorkDone(const FileRecord& record)
{
    return HashedPart(record) + BytesMoved(record);
}

// What is still to do for a file under way or to come, as though it will be
// sent; nothing for one that ended.
std::uint64_t WorkLeft(const FileRecord& record)
{
    if (record.Done() || record.step == Step::Uploaded || record.step == Step::AlreadyStored
        || record.step == Step::Registering)
        return 0;
    return 2 * Size(record) - std::min(2 * Size(record), WorkDone(record));
}

// A file whose line shows a transfer: hashing it, or posting it.
bool Transferring(const FileRecord& record)
{
    return record.step == Step::Uploading || (record.step == Step::Hashing && record.bytesHashed < Size(record));
}

QString Bar(double fraction, int width)
{
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * width + 0.5);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'))
        + QLatin1Char(']');
}

QString Percent(double fraction)
{
    return QStringLiteral("%1%").arg(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0), 3);
}

// "ETA 0:07"; "stalled 12 s" once nothing moved for a while.
QString TimeLeft(double remaining, double rate, qint64 idleMs)
{
    if (idleMs >= kStallMs)
        return QStringLiteral("stalled %1 s").arg(idleMs / 1000);
    return QStringLiteral("ETA ") + (rate > 0 ? Units::Duration(remaining / rate) : QStringLiteral("-"));
}

QString Joined(const QStringList& parts)
{
    QStringList kept;
    for (const QString& part : parts) {
        if (!part.isEmpty())
            kept << part;
    }
    return kept.join(QStringLiteral("  "));
}

// "  name  size" with the name cut in the middle to `nameWidth` and padded;
// `sizeWidth` 0: the size unpadded.
QString Lead(const QString& name, int nameWidth, const QString& size, int sizeWidth = kSizeWidth)
{
    return QStringLiteral("  ") + Console::Pad(Console::ElideMiddle(name, nameWidth), nameWidth) + QStringLiteral("  ")
        + size.rightJustified(sizeWidth);
}

// "  name  size  status": the name is cut in the middle, down to a floor, to
// leave the status room for its first words; then the status is cut.
QString StatusLine(const QString& name, int nameWidth, const QString& size, const QString& status, int width)
{
    const int room = width - 2 - 2 - kSizeWidth - 2 - qMin(Console::DisplayWidth(status), 30);
    const int shown = qBound(qMin(nameWidth, 12), room, nameWidth);
    return Console::Elide(Lead(name, shown, size) + QStringLiteral("  ") + status, width);
}

// The note goes last and takes what room is left, cut with "…".
QString WithNote(QString line, const QString& note, int width)
{
    if (!note.isEmpty()) {
        const int room = width - Console::DisplayWidth(line) - 2;
        if (room >= 8)
            line += QStringLiteral("  ") + Console::Elide(note, room);
    }
    return Console::Elide(line, width);
}

} // namespace

QString WrapWords(const QString& text, int columns)
{
    if (columns <= 0)
        return text;
    const int width = columns - 1;
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (Console::DisplayWidth(paragraph) <= width) {
            lines << paragraph;
            continue;
        }
        QString line;
        for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!line.trimmed().isEmpty() && Console::DisplayWidth(line) + 1 + Console::DisplayWidth(word) > width) {
                lines << line;
                line = QStringLiteral("  ");
            }
            line += (line.trimmed().isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QString Counted(qint64 count, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

Display::Display(Mode mode, const std::vector<FileRecord>& records, bool everyFile)
    : m_mode(mode), m_everyFile(everyFile), m_records(records)
{
}

bool Display::IsLive() const
{
    return m_mode == Mode::Live || OneLine();
}

bool Display::OneLine() const
{
    return m_mode == Mode::LiveOnError || m_mode == Mode::LiveOnErrorOnly;
}

bool Display::ShowsAbove(const FileRecord& record) const
{
    // Quiet success, loud failure: the list at the end has every failure
    // whole, files not started among them.
    return m_mode == Mode::Live && (m_everyFile || record.step == Step::Failed);
}

QString Display::StatusText(const FileRecord& record)
{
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
    return StatusLine(Shown(record.path), m_nameWidth, SizeText(record), StatusText(record), m_columns - 1);
}

QString Display::ActiveLine(const FileRecord& record, const Meter& meter, qint64 nowMs) const
{
    // The last column is left free: a line that fills it would wrap on some
    // terminals and throw the count of lines to redraw.
    const int width = m_columns - 1;
    const QString name = Shown(record.path);
    const QString note = Shown(record.note);
    // The attempt under way once a retry's pause is over: "attempt 2 of 4".
    const QString attempt = record.attempts > 1 && record.note.isEmpty()
        ? (record.attemptsAllowed > 0 ? QStringLiteral("attempt %1 of %2").arg(record.attempts).arg(record.attemptsAllowed)
                                      : QStringLiteral("attempt %1").arg(record.attempts))
        : QString();
    if (!Transferring(record)) {
        QString status = StatusText(record);
        if (record.step == Step::Hashing)
            status = QStringLiteral("hashed, looking up...");
        if (!note.isEmpty())
            status += QStringLiteral("  ") + note;
        else if (!attempt.isEmpty() && record.attemptsAllowed > 0)
            status += QStringLiteral("  ") + attempt;
        return StatusLine(name, m_nameWidth, SizeText(record), status, width);
    }
    const bool hashing = record.step == Step::Hashing;
    const std::uint64_t size = Size(record);
    const std::uint64_t done = std::min(hashing ? record.bytesHashed : record.bytesSent, size);
    const double fraction = size > 0 ? static_cast<double>(done) / static_cast<double>(size) : 0.0;
    const double rate = meter.rate.Rate();
    const QString amount = QStringLiteral("%1 / %2").arg(Units::Bytes(done), Units::Bytes(size));
    QString left = TimeLeft(static_cast<double>(size - done), rate, meter.rate.IdleMs(nowMs));
    QString posting = record.step == Step::Uploading ? attempt : QString();
    if (!posting.isEmpty() && left.startsWith(QLatin1String("stalled"))) {
        // "attempt 2 of 4, stalled 14 s": which attempt waits, and how long.
        left = posting + QStringLiteral(", ") + left;
        posting.clear();
    }
    const QString tail = Joined({Percent(fraction), Units::Rate(rate).rightJustified(kRateWidth), left, posting});
    // Where room is short the columns are not padded.
    const QString tight = Joined({Percent(fraction).trimmed(), Units::Rate(rate), left, posting});
    const QString phase = hashing ? QStringLiteral("hashing") : QString();

    // Narrower than the whole line wants: the bar shrinks, then goes, then
    // the name is cut in the middle, then the bytes so far go; the
    // percentage, the speed and the time left stay.
    struct Stage
    {
        int bar;
        bool amount;
        int minName;
    };
    const int nameWidth = m_nameWidth;
    const Stage stages[] = {{20, true, nameWidth}, {10, true, nameWidth}, {0, true, qMin(nameWidth, 12)},
                            {0, false, qMin(nameWidth, 12)}, {-1, false, qMin(nameWidth, 8)},
                            {-2, false, qMin(nameWidth, 4)}};
    for (const Stage& stage : stages) {
        const bool compact = stage.bar < 0;
        const bool sized = stage.bar > -2;
        const QString bar = stage.bar > 0 ? Bar(fraction, stage.bar) : QString();
        const QString middle = Joined({phase, stage.bar > 0 && stage.amount ? bar + QLatin1Char(' ') + amount
                                                                            : Joined({bar, stage.amount ? amount : QString()}),
                                       compact ? tight : tail});
        const QString sizeText = sized ? SizeText(record) : QString();
        const int sizeWidth = compact ? 0 : kSizeWidth;
        const int fixed = 2 + (sized ? 2 + qMax(sizeWidth, Console::DisplayWidth(sizeText)) : 0) + 2
            + Console::DisplayWidth(middle);
        const int room = width - fixed;
        if (room < stage.minName)
            continue;
        const int shown = qMin(nameWidth, room);
        const QString line = sized ? Lead(name, shown, sizeText, sizeWidth) + QStringLiteral("  ") + middle
                                   : QStringLiteral("  ") + Console::ElideMiddle(name, shown) + QStringLiteral("  ") + middle;
        return WithNote(line, note, width);
    }
    return Console::Elide(QStringLiteral("  ") + Console::ElideMiddle(name, qMin(nameWidth, 4)) + QStringLiteral("  ")
                              + Joined({phase, tight}),
                          width);
}

QString Display::BatchLine(qint64 nowMs, bool final) const
{
    int done = 0, failed = 0, interrupted = 0, notStarted = 0, hashing = 0;
    const int total = static_cast<int>(m_records.size());
    std::uint64_t bytes = 0, totalBytes = 0, moved = 0, workLeft = 0;
    for (const FileRecord& record : m_records) {
        moved += BytesMoved(record);
        workLeft += WorkLeft(record);
        // Done: ended; a file never started is not.
        done += record.Done() && record.step != Step::Skipped ? 1 : 0;
        failed += record.step == Step::Failed ? 1 : 0;
        interrupted += record.step == Step::Interrupted ? 1 : 0;
        notStarted += record.step == Step::Skipped ? 1 : 0;
        hashing += record.step == Step::Hashing ? 1 : 0;
        bytes += BytesDone(record);
        totalBytes += Size(record);
    }
    // 100 % once every byte went, and not before; with nothing to send,
    // once every file ended well.
    const double fraction = totalBytes > 0
        ? (bytes >= totalBytes ? 1.0 : std::min(static_cast<double>(bytes) / totalBytes, 0.999))
        : (done == total && failed + interrupted + notStarted == 0 ? 1.0 : 0.0);
    const double seconds = (nowMs - m_beganMs) / 1000.0;
    QString rate;
    QString left;
    if (final) {
        // The average of the run; nothing for a run that sent nothing.
        if (moved > 0 && seconds > 0)
            rate = Units::Rate(moved / seconds);
    } else {
        rate = Units::Rate(m_batchRate.Rate());
        // A file being hashed moves no bytes over the wire, but it is no stall.
        left = TimeLeft(static_cast<double>(workLeft), m_workRate.Rate(), hashing > 0 ? 0 : m_batchRate.IdleMs(nowMs));
    }
    QStringList counts;
    if (failed > 0)
        counts << QStringLiteral("%1 failed").arg(failed);
    if (interrupted > 0)
        counts << QStringLiteral("%1 interrupted").arg(interrupted);
    if (notStarted > 0)
        counts << QStringLiteral("%1 not started").arg(notStarted);
    const QString files = QStringLiteral("%1 of %2 done").arg(done).arg(Counted(total, "file", "files"));
    const int width = m_columns - 1;
    if (!final && !m_waiting.isEmpty())
        return Console::Elide(QStringLiteral("  ") + Joined({files, m_waiting}), width);
    const QString amount = QStringLiteral("%1 / %2 %3").arg(Units::Bytes(bytes), Units::Bytes(totalBytes), Percent(fraction));
    QString line = QStringLiteral("  ")
        + Joined({files, amount, final ? rate : rate.rightJustified(kRateWidth), left, counts.join(QStringLiteral(", "))});
    if (Console::DisplayWidth(line) > width) {
        // The byte counts give way to the percentage, then the words to "3/8".
        line = QStringLiteral("  ")
            + Joined({files, Percent(fraction).trimmed(), rate, left, counts.join(QStringLiteral(", "))});
    }
    if (Console::DisplayWidth(line) > width) {
        line = QStringLiteral("  ")
            + Joined({QStringLiteral("%1/%2 files").arg(done).arg(total), Percent(fraction).trimmed(), rate, left,
                      counts.join(QStringLiteral(", "))});
    }
    return Console::Elide(line, width);
}

void Display::Begin(int jobs, qint64 nowMs)
{
    m_beganMs = nowMs;
    m_lastMs = nowMs;
    m_stream = m_mode == Mode::Live ? stdout : stderr;
    if (IsLive()) {
        // Watched before the size is read: a resize in between is not lost.
        Console::WatchResize(m_stream);
        const int columns = Console::Columns(m_stream);
        m_columns = columns > 20 ? columns : 80;
        m_rows = Console::Rows(m_stream);
        // The block is redrawn in place only while all of it is on screen.
        if (m_mode == Mode::Live && m_rows > 0 && jobs + 2 > m_rows)
            m_mode = Mode::Ends;
    }
    // The status is what changes: leave it room on a narrow terminal.
    m_nameWidth = 4;
    for (const FileRecord& record : m_records)
        m_nameWidth = qMax(m_nameWidth, qMin(kMaxNameWidth, Console::DisplayWidth(Shown(record.path))));
    m_shown.assign(m_records.size(), QString());
    m_meters.assign(m_records.size(), Meter());
    m_batchRate.Reset(nowMs, 0);
    m_workRate.Reset(nowMs, 0);
    m_blockWidths.clear();
    for (size_t i = 0; i < m_records.size(); ++i) {
        // Files that failed their checks were named on standard error.
        if (m_records[i].Done()) {
            m_shown[i] = PlainLine(m_records[i]);
            if (m_everyFile && ShowsAbove(m_records[i]))
                m_above.push_back(Above{i, QString()});
            m_doneShown.insert(i);
        }
    }
    if (IsLive())
        Redraw(nowMs, false);
}

void Display::Update(size_t index)
{
    if (index >= m_records.size() || m_mode == Mode::Quiet || m_ended)
        return;
    const FileRecord& record = m_records[index];
    const bool newlyDone = record.Done() && m_doneShown.insert(index).second;
    if (m_mode == Mode::Live) {
        if (newlyDone && ShowsAbove(record))
            m_above.push_back(Above{index, QString()});
        // A retry's reason, whole: the live line has room for its start only.
        const QString note = record.Done() || record.note.isEmpty()
            ? QString()
            : QStringLiteral("%1: %2").arg(Shown(record.path), Shown(record.note));
        if (!note.isEmpty() && note != m_shown[index])
            m_above.push_back(Above{index, note});
        m_shown[index] = note;
        m_dirty = true;
        return;
    }
    if (m_mode == Mode::LiveOnErrorOnly) {
        m_dirty = true;
        return;
    }
    // Lines: every step, or only a file's end and a passing note (a retry).
    QString line;
    if (m_mode == Mode::Steps || newlyDone)
        line = PlainLine(record);
    else if (!record.Done() && !record.note.isEmpty())
        line = PlainLine(record, Shown(record.note));
    if (!line.isEmpty() && line != m_shown[index]) {
        // Where standard output reaches the terminal too (`| head`), the line
        // lands where the progress line was, not after it.
        if (m_mode == Mode::LiveOnError && !m_ended)
            Console::Write(m_stream, QByteArrayLiteral("\r\033[K"));
        Console::Out(line);
        m_shown[index] = line;
    }
    if (m_mode == Mode::LiveOnError)
        m_dirty = true;
}

void Display::Waiting(const QString& text)
{
    m_waiting = text;
    if (IsLive() && !m_ended)
        Redraw(m_lastMs, false);
}

void Display::Sample(qint64 nowMs)
{
    std::uint64_t bytes = 0, work = 0;
    for (size_t i = 0; i < m_records.size(); ++i) {
        const FileRecord& record = m_records[i];
        bytes += BytesMoved(record);
        work += WorkDone(record);
        Meter& meter = m_meters[i];
        const int phase = record.step == Step::Hashing ? 1 : record.step == Step::Uploading ? 2 : 0;
        const std::uint64_t count = phase == 1 ? record.bytesHashed : record.bytesSent;
        if (phase != meter.phase) {
            meter.phase = phase;
            meter.rate.Reset(nowMs, phase == 0 ? 0 : count);
        } else if (phase != 0) {
            meter.rate.Sample(nowMs, count);
        }
    }
    m_batchRate.Sample(nowMs, bytes);
    m_workRate.Sample(nowMs, work);
}

void Display::TakeResize()
{
    if (!Console::TakeResized())
        return;
    const int columns = Console::Columns(m_stream);
    if (columns > 0)
        m_columns = qMax(columns, 21);
    m_rows = Console::Rows(m_stream);
    m_dirty = true;
}

void Display::Tick(qint64 nowMs)
{
    if (!IsLive() || m_ended)
        return;
    Sample(nowMs);
    TakeResize();
    // Speeds and stall counters move on their own while a file is under way.
    for (const FileRecord& record : m_records)
        m_dirty = m_dirty || Transferring(record);
    if (m_dirty)
        Redraw(nowMs, false);
}

int Display::BlockRows() const
{
    // Each line of the block was narrower than the terminal then; one that
    // is wider than it now takes as many rows as the terminal rewrapped it
    // into.
    int rows = 0;
    for (const int width : m_blockWidths)
        rows += qMax(1, (width + m_columns - 1) / m_columns);
    return rows;
}

void Display::Redraw(qint64 nowMs, bool final)
{
    m_dirty = false;
    m_lastMs = nowMs;
    if (OneLine()) {
        // Rewritten where it stands: what others wrote above it stays.
        Console::Write(m_stream, (QStringLiteral("\r") + BatchLine(nowMs, final) + QStringLiteral("\033[K")
                                  + (final ? QStringLiteral("\n") : QString()))
                                     .toUtf8());
        return;
    }
    // Up to the block's first row, then each line written over the old one
    // and the rest of its row erased; what is left below goes last. No
    // erase-to-the-end at the top: where the block starts at the top of the
    // screen, some terminals (tmux) keep a screen erased that way in their
    // scrollback, a copy at every redraw.
    std::vector<std::pair<std::FILE*, QString>> writes;
    const std::vector<int> onScreen = m_blockWidths;
    for (int attempt = 0;; ++attempt) {
        m_blockWidths = onScreen;
        writes = Frame(nowMs, final);
        // A frame made for the width before a resize would be drawn at the
        // new one, and its moves miss: made again. Only the moment between
        // this look and the write is left.
        if (attempt >= 2 || !Console::ResizePending())
            break;
        TakeResize();
    }
    m_above.clear();
    for (const auto& write : writes)
        Console::Write(write.first, write.second.toUtf8());
}

std::vector<std::pair<std::FILE*, QString>> Display::Frame(qint64 nowMs, bool final)
{
    std::vector<std::pair<std::FILE*, QString>> writes;
    const int rows = BlockRows();
    QString out = QStringLiteral("\r");
    if (rows > 0)
        out += QStringLiteral("\033[%1A").arg(rows);
    const QString endOfRow = QStringLiteral("\033[K\n");
    const bool errorOnScreen = Console::IsTerminal(stderr);
    int written = 0;  // rows, each line narrower than the terminal
    for (const Above& above : m_above) {
        if (above.message.isEmpty() || m_stream == stderr) {
            const QString text = above.message.isEmpty() ? DoneLine(m_records[above.index]) : WrapWords(above.message, m_columns);
            for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                out += line + endOfRow;
                ++written;
            }
            continue;
        }
        // A message goes to standard error, between the block's writes.
        writes.emplace_back(m_stream, out);
        out.clear();
        QString text = WrapWords(above.message, m_columns);
        if (errorOnScreen) {
            text = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(endOfRow) + endOfRow;
        } else if (!text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
        writes.emplace_back(stderr, text);
        written += static_cast<int>(text.count(QLatin1Char('\n')));
    }
    // Each line was one row when it was drawn: what more it takes now, the
    // terminal added by rewrapping it.
    const int grown = rows - static_cast<int>(m_blockWidths.size());
    const int keptBlank = static_cast<int>(
        std::find_if(m_blockWidths.begin(), m_blockWidths.end(), [](int width) { return width > 0; }) - m_blockWidths.begin());
    m_blockWidths.clear();
    QStringList lines;
    if (!final) {
        // What fits on the screen, with the batch line below.
        const int limit = m_rows > 2 ? m_rows - 2 : static_cast<int>(m_records.size());
        for (size_t i = 0; i < m_records.size() && lines.size() < limit; ++i) {
            if (m_records[i].Active())
                lines << ActiveLine(m_records[i], m_meters[i], nowMs);
        }
    }
    lines << BatchLine(nowMs, final);
    // A terminal that rewraps on a resize keeps the cursor on its row of the
    // screen (tmux): a block that grew with a narrower terminal and is drawn
    // again in fewer rows would leave the cursor higher each time, until the
    // block reaches the top and a narrowing sends its rows where they cannot
    // be erased. As many blank rows above the block as it grew by keep its
    // last row in place, and stay while they are needed for that; the final
    // state goes without them.
    int blank = final ? 0 : qMin(rows - written - static_cast<int>(lines.size()), keptBlank + grown);
    if (m_rows > 0)
        blank = qMin(blank, m_rows - 1 - written - static_cast<int>(lines.size()));
    for (int i = 0; i < blank; ++i) {
        out += endOfRow;
        m_blockWidths.push_back(0);
    }
    for (const QString& line : lines) {
        out += line + endOfRow;
        m_blockWidths.push_back(Console::DisplayWidth(line));
    }
    writes.emplace_back(m_stream, out + QStringLiteral("\033[J"));
    return writes;
}

void Display::Message(const QString& text)
{
    if (IsLive() && !m_ended) {
        TakeResize();
        if (OneLine()) {
            Console::Write(m_stream, QByteArrayLiteral("\r\033[K"));
            Console::Err(WrapWords(text, m_columns));
        } else {
            m_above.push_back(Above{0, text});
        }
        Redraw(m_lastMs, false);
        return;
    }
    // On a terminal the line may hold the echo of a Ctrl-C.
    Console::Err(Console::IsTerminal(stderr) ? QStringLiteral("\n") + text : text);
}

void Display::End(qint64 nowMs)
{
    if (!IsLive() || m_ended)
        return;
    Sample(nowMs);
    TakeResize();
    // Files that ended since the last redraw (those never started too), then
    // the batch once more, as it ended; nothing live stays behind.
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i].Done() && m_doneShown.insert(i).second && ShowsAbove(m_records[i]))
            m_above.push_back(Above{i, QString()});
    }
    m_waiting.clear();
    Redraw(nowMs, true);
    m_ended = true;
}

QString SummaryTable(const std::vector<FileRecord>& records, bool dryRun, int columns)
{
    QStringList headers = {QStringLiteral("FILE"), QStringLiteral("SIZE"), QStringLiteral("UPLOAD")};
    if (dryRun)
        headers << QStringLiteral("MD5") << QStringLiteral("NOTE");
    else
        headers << QStringLiteral("ATTEMPTS") << QStringLiteral("RESULT") << QStringLiteral("COMPONENT")
                << QStringLiteral("EXISTS") << QStringLiteral("NAME") << QStringLiteral("NOTE");
    const int fileColumn = 0;
    const int noteColumn = headers.size() - 1;
    const int nameColumn = dryRun ? -1 : headers.size() - 2;
    std::vector<QStringList> rows;
    for (const FileRecord& record : records) {
        const bool registered = record.step == Step::Registered;
        const QString note = Shown(registered || record.step == Step::Checked ? record.remark : record.error);
        QStringList row = {Shown(record.path), SizeText(record), Dash(UploadText(record, dryRun))};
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
    // Without a terminal the table is as wide as it needs; on one it keeps
    // within its width, the last column left free.
    widths[fileColumn] = qMin(widths[fileColumn], 48);
    const int limit = columns > 0 ? columns - 1 : 0;
    auto total = [&widths] {
        int sum = 0;
        for (const int w : widths)
            sum += w + 2;
        return sum - 2;
    };
    bool fits = true;
    if (limit > 0 && total() > limit) {
        // The note gives way first, then the file and the name, each down to
        // a floor; below that the table cannot be read.
        const int noteFloor = qMin(widths[noteColumn], 12);
        const int fileFloor = qMin(widths[fileColumn], 16);
        const int nameFloor = nameColumn >= 0 ? qMin(widths[nameColumn], 12) : 0;
        widths[noteColumn] = qMax(noteFloor, widths[noteColumn] - (total() - limit));
        while (total() > limit && (widths[fileColumn] > fileFloor || (nameColumn >= 0 && widths[nameColumn] > nameFloor))) {
            if (nameColumn >= 0 && widths[nameColumn] > nameFloor
                && (widths[nameColumn] >= widths[fileColumn] || widths[fileColumn] <= fileFloor))
                --widths[nameColumn];
            else
                --widths[fileColumn];
        }
        fits = total() <= limit;
    }

    if (!fits) {
        // One record per file, a "key: value" line each.
        // Short pairs share a line; the note has one of its own.
        QString text;
        for (size_t r = 0; r < rows.size(); ++r) {
            text += Console::ElideMiddle(rows[r][fileColumn], limit) + QLatin1Char('\n');
            QString line;
            for (int c = 1; c < headers.size(); ++c) {
                if (rows[r][c].isEmpty() || rows[r][c] == QLatin1String("-"))
                    continue;
                const QString pair = QStringLiteral("%1: %2").arg(headers[c].toLower(), rows[r][c]);
                const bool alone = c == noteColumn;
                if (!line.isEmpty() && (alone || Console::DisplayWidth(line) + 2 + Console::DisplayWidth(pair) > limit)) {
                    text += line + QLatin1Char('\n');
                    line.clear();
                }
                line = line.isEmpty() ? Console::Elide(QStringLiteral("  ") + pair, limit) : line + QStringLiteral("  ") + pair;
            }
            if (!line.isEmpty())
                text += line + QLatin1Char('\n');
        }
        return text;
    }

    auto format = [&](const QStringList& cells) {
        QString line;
        for (int c = 0; c < cells.size(); ++c) {
            const bool last = c + 1 == cells.size();
            // Numbers read best right-aligned.
            const bool right = c == 1 || (!dryRun && c == 3);
            QString cell = cells[c];
            if (Console::DisplayWidth(cell) > widths[c]) {
                cell = c == fileColumn || c == nameColumn ? Console::ElideMiddle(cell, widths[c])
                                                          : Console::Elide(cell, widths[c]);
            }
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

QString FailureList(const std::vector<FileRecord>& records, int columns)
{
    struct Group
    {
        Step step;
        QString reason;
        std::vector<size_t> files;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < records.size(); ++i) {
        const FileRecord& record = records[i];
        if (record.step != Step::Failed && record.step != Step::Interrupted && record.step != Step::Skipped)
            continue;
        const QString reason = Shown(record.error);
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.step == record.step && g.reason == reason; });
        if (group == groups.end())
            group = groups.insert(groups.end(), Group{record.step, reason, {}});
        group->files.push_back(i);
    }
    if (groups.empty())
        return {};
    // An entry goes on, where it is broken, indented under its start.
    const auto entry = [columns](const QString& text, int indent = 2) {
        const QString margin(indent, QLatin1Char(' '));
        return margin + WrapWords(text, columns > 0 ? columns - indent : 0).replace(QLatin1Char('\n'), QLatin1Char('\n') + margin)
            + QLatin1Char('\n');
    };
    constexpr size_t kGroupFrom = 3;
    constexpr size_t kNamesShown = 10;
    QString text = QStringLiteral("failed:\n");
    for (const Group& group : groups) {
        const QString outcome = group.step == Step::Skipped ? QStringLiteral("not started")
            : group.step == Step::Interrupted             ? QStringLiteral("interrupted, not registered")
                                                          : QString();
        const QString why = outcome.isEmpty() ? Dash(group.reason)
            : group.reason.isEmpty()          ? outcome
                                              : outcome + QStringLiteral(": ") + group.reason;
        // A file never started needs no name; a few that failed alike, each theirs.
        if (group.files.size() < kGroupFrom && group.step != Step::Skipped) {
            for (const size_t i : group.files)
                text += entry(QStringLiteral("%1: %2").arg(Shown(records[i].path), why));
            continue;
        }
        if (group.files.size() == 1) {
            text += entry(QStringLiteral("%1: %2").arg(Shown(records[group.files.front()].path), why));
            continue;
        }
        const QString count = Counted(static_cast<qint64>(group.files.size()), "file", "files");
        text += entry(QStringLiteral("%1 %2%3")
                          .arg(count, outcome.isEmpty() ? QStringLiteral("failed") : outcome,
                               group.reason.isEmpty() ? QString() : QStringLiteral(": ") + group.reason));
        if (group.step == Step::Skipped)
            continue;
        QStringList names;
        for (size_t n = 0; n < group.files.size() && n < kNamesShown; ++n)
            names << Shown(records[group.files[n]].path);
        QString list = names.join(QStringLiteral(", "));
        if (group.files.size() > kNamesShown)
            list += QStringLiteral(" and %1 more").arg(group.files.size() - kNamesShown);
        text += entry(list, 4);
    }
    return text;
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
    const QString files = Counted(static_cast<qint64>(records.size()), "file", "files");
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
    line += QStringLiteral("%1 uploaded in %2 s").arg(Units::Bytes(counts.bytesSent)).arg(seconds, 0, 'f', 1);
    // A rate only for what was sent.
    if (counts.bytesSent > 0 && seconds > 0)
        line += QStringLiteral(" (%1)").arg(Units::Rate(counts.bytesSent / seconds));
    return line + QLatin1Char('\n');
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
        // The library leaves a posted task "Uploading": once registered, its upload is over.
        const bool posted = registered && record.uploaded && record.taskState == QLatin1String("Uploading");
        task.insert(QStringLiteral("taskState"), posted ? QJsonValue(QStringLiteral("Uploaded")) : textOrNull(record.taskState));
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
