/*
 * Turns the batch's outcomes and the tasks' byte counters into rows that a Qt view can show.
 * AddTask appends a row; after that OnFileChanged pulls the file's outcome from the batch, and
 * Refresh polls the counters for the running stage and the speed. Both end in RowChanged, after
 * which the view reads the row back through data(). A row's number is also the file's number in
 * the batch, so rows have to be added in batch order. SetBatch has to come before the first
 * AddTask, or that row misses its first look at the outcome.
 */
#include "UploadTableModel.h"

#include <HostServices/TextFormat.h>

#include <algorithm>
#include <cmath>

using namespace kaduhoz;

using Outcome = UploadBatch::Outcome;

UploadTableModel::UploadTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void UploadTableModel::SetBatch(UploadBatch* batch)
{
    m_batch = batch;
    // The batch lives on the library's thread: its signals arrive here queued.
    connect(batch, &UploadBatch::FileChanged, this, &UploadTableModel::OnFileChanged, Qt::QueuedConnection);
}

int UploadTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int UploadTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QString UploadTableModel::StateText(RowState state)
{
    switch (state) {
    case RowState::Waiting: return QStringLiteral("waiting");
    case RowState::Hashing: return QStringLiteral("hashing");
    case RowState::Uploading: return QStringLiteral("uploading");
    case RowState::Registering: return QStringLiteral("registering");
    case RowState::Registered: return QStringLiteral("registered");
    case RowState::Cancelling: return QStringLiteral("cancelling");
    case RowState::Cancelled: return QStringLiteral("cancelled");
    case RowState::Failed: return QStringLiteral("failed");
    case RowState::NotStarted: return QStringLiteral("not started");
    }
    // Reached only by a value outside the enum. With no default above, a compiler can warn when a
    // new RowState has no text.
    return QString();
}

QString UploadTableModel::Bytes(double bytes)
{
    // Converting a negative double to an unsigned type is undefined, hence the clamp to zero
    // first.
    return TextFormat::Bytes(static_cast<std::uint64_t>(std::max(0.0, bytes)));
}

QString UploadTableModel::Duration(double seconds)
{
    // Rounding up comes before the split, so no fraction can print as 60 seconds: 59.2 becomes 60
    // and reads "1 min 00 s". From an hour up the seconds are dropped: 3725 reads "1 h 02 min".
    const long long s = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60, 2, 10, QLatin1Char('0'));
}

QVariant UploadTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    // The counters are read while the upload goes on. Capping them at the size stored by AddTask
    // keeps the fraction below within 0 to 1. An empty file has nothing to divide by, so it stands
    // at 0 until Registered makes it 1.
    const quint64 sent = std::min<quint64>(row.task->BytesSent(), row.size);
    const quint64 hashed = std::min<quint64>(row.task->BytesHashed(), row.size);
    // While hashing, the hash; from then on, the bytes sent (a stored file
    // sends none and is done once registered).
    const double fraction = row.state == RowState::Registered ? 1.0
                            : row.size == 0                   ? 0.0
                            : row.state == RowState::Hashing  ? static_cast<double>(hashed) / static_cast<double>(row.size)
                                                              : static_cast<double>(sent) / static_cast<double>(row.size);
    if (role == RowStateRole)
        return static_cast<int>(row.state);
    // Adding 0.5 before the cast rounds to the nearest step: 0.3337 becomes 334.2 and then 334.
    if (role == ProgressRole)
        return static_cast<int>(fraction * 1000.0 + 0.5);
    if (role == TaskIdRole)
        return QString::fromStdWString(row.task->Id());
    if (role == Qt::ToolTipRole) {
        if (index.column() == NameColumn)
            return QString::fromStdWString(row.task->FilePath());
        if (index.column() == ResultColumn || index.column() == StateColumn)
            return row.detail.isEmpty() ? QVariant() : row.detail;
        return QVariant();
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case NameColumn: return QString::fromStdWString(row.task->TargetName());
    case SizeColumn: return Bytes(static_cast<double>(row.size));
    case StateColumn: return StateText(row.state);
    case ProgressColumn:
        return QStringLiteral("%1 %").arg(fraction * 100.0, 0, 'f', 1);
    case SpeedColumn: {
        // An ended row keeps its last speed, so the speed alone cannot tell whether to show it.
        // The test for a positive speed also guards the division below.
        if (row.ended || row.bytesPerSecond <= 0
            || (row.state != RowState::Hashing && row.state != RowState::Uploading))
            return QString();
        // Each byte counts twice, once hashed and once sent, so the whole work is 2 * size. With a
        // size of 100 MB, 150 MB moved and 10 MB/s, 50 MB remain, or 5 s. The min keeps the
        // unsigned subtraction from wrapping.
        const double left = static_cast<double>(2 * row.size - std::min(row.moved, 2 * row.size)) / row.bytesPerSecond;
        return Bytes(row.bytesPerSecond) + QStringLiteral("/s, ") + Duration(left);
    }
    case ResultColumn: return row.detail;
    // The cancel column ends here: it has no text, because UploadWindow puts a button over the
    // cell.
    default: return QVariant();
    }
}

QVariant UploadTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // The section indexes this array directly, so the names must follow the order of Column, and a
    // new column needs its entry here.
    static const char* const names[] = {"Name", "Size", "State", "Progress", "Speed, time left", "", "Component / reason"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

void UploadTableModel::AddTask(const std::shared_ptr<UploadTask>& task)
{
    const int at = rowCount();
    // Qt requires the row vector to grow between the begin and end calls; otherwise attached views
    // lose track of the rows.
    beginInsertRows(QModelIndex(), at, at);
    Row row;
    row.task = task;
    row.size = static_cast<quint64>(std::max(0.0, task->FileSize()));
    m_rows.push_back(std::move(row));
    endInsertRows();
    // The batch may have moved on before this row came.
    OnFileChanged(at);
}

UploadTableModel::RowState UploadTableModel::RunningState(const Row& row)
{
    // The stages are tested from the latest back to the earliest. For a file of 100 bytes, 100
    // sent means Registering and 40 sent means Uploading. The test for more than zero keeps an
    // empty file, where 0 >= 0 holds, from passing as fully sent.
    const quint64 sent = row.task->BytesSent();
    if (sent > 0 && sent >= row.size)
        return RowState::Registering;
    if (sent > 0 || row.task->State() == UploadTask::Uploading)
        return RowState::Uploading;
    // Hashed whole and nothing to send: the store held it.
    if (row.size > 0 && row.task->BytesHashed() >= row.size && row.task->State() == UploadTask::Waiting
        && !row.task->GetBodyDataString().empty())
        return RowState::Registering;
    return RowState::Hashing;
}

void UploadTableModel::OnFileChanged(int at)
{
    // A change for a file that has no row yet is dropped here. AddTask makes up for it by calling
    // this method once the row exists.
    if (!m_batch || at < 0 || at >= rowCount())
        return;
    const UploadBatch::File file = m_batch->FileAt(at);
    Row& row = m_rows[static_cast<size_t>(at)];
    switch (file.outcome) {
    // Cancelling is set by the user's click, and the batch may still report Waiting or Running
    // after it. Neither may overwrite it; only an end outcome does.
    case Outcome::Waiting: row.state = row.state == RowState::Cancelling ? row.state : RowState::Waiting; break;
    case Outcome::Running:
        if (row.state != RowState::Cancelling)
            row.state = RunningState(row);
        // Started at the first sight of Running, so the time spent waiting does not lower the
        // first speed sample.
        if (!row.clock.isValid())
            row.clock.start();
        break;
    case Outcome::Registered:
    case Outcome::Uploaded:
        row.state = RowState::Registered;
        row.detail = file.componentId;
        if (!file.registeredName.isEmpty() && file.registeredName != QString::fromStdWString(row.task->TargetName()))
            row.detail += QStringLiteral(" (as %1)").arg(file.registeredName);
        break;
    case Outcome::Failed: row.state = RowState::Failed; row.detail = file.reason; break;
    case Outcome::Cancelled: row.state = RowState::Cancelled; row.detail = file.reason; break;
    case Outcome::NotStarted: row.state = RowState::NotStarted; row.detail = file.reason; break;
    }
    // Taken from the outcome and not from the state, so a row in Cancelling still counts as not
    // ended.
    row.ended = file.outcome != Outcome::Waiting && file.outcome != Outcome::Running;
    RowChanged(at);
}

bool UploadTableModel::Cancel(int at)
{
    if (!m_batch || at < 0 || at >= rowCount() || m_rows[static_cast<size_t>(at)].ended)
        return false;
    // Safe from this thread: the file stops on the library's thread and its
    // end comes back through FileChanged.
    if (!m_batch->Cancel(at))
        return false;
    // Set only after the batch has agreed. The row's ended flag stays false until the outcome
    // arrives, so AllEnded waits for it.
    m_rows[static_cast<size_t>(at)].state = RowState::Cancelling;
    RowChanged(at);
    return true;
}

void UploadTableModel::CancelAll()
{
    for (int at = 0; at < rowCount(); ++at)
        Cancel(at);
}

void UploadTableModel::Refresh()
{
    for (int at = 0; at < rowCount(); ++at) {
        Row& row = m_rows[static_cast<size_t>(at)];
        // Ended rows keep their last figures, and a row leaves Waiting only through OnFileChanged
        // or Cancel.
        if (row.ended || row.state == RowState::Waiting)
            continue;
        const quint64 moved = std::min<quint64>(row.task->BytesHashed(), row.size)
                              + std::min<quint64>(row.task->BytesSent(), row.size);
        // Speed is sampled at most every 500 ms, however often Refresh runs. restart() returns the
        // elapsed time and starts anew in one step, so no time is lost between samples: 5,000,000
        // bytes in 500 ms give 10,000,000 per second. If the counters fall back, the min yields a
        // rate of 0 instead of a wrapped number.
        if (row.clock.isValid() && row.clock.elapsed() >= 500) {
            const double rate = static_cast<double>(moved - std::min(moved, row.sampleMoved)) * 1000.0
                                / static_cast<double>(row.clock.restart());
            // The first sample is taken whole, later ones are smoothed: 10 MB/s followed by a
            // sample of 20 MB/s shows 13 MB/s.
            row.bytesPerSecond = row.bytesPerSecond <= 0 ? rate : 0.7 * row.bytesPerSecond + 0.3 * rate;
            row.sampleMoved = moved;
        }
        if (row.state != RowState::Cancelling)
            row.state = RunningState(row);
        row.moved = moved;
        RowChanged(at);
    }
}

std::shared_ptr<UploadTask> UploadTableModel::Task(int at) const
{
    return at >= 0 && at < rowCount() ? m_rows[static_cast<size_t>(at)].task : nullptr;
}

int UploadTableModel::RowOf(const UploadTask* task) const
{
    for (size_t at = 0; at < m_rows.size(); ++at) {
        if (m_rows[at].task.get() == task)
            return static_cast<int>(at);
    }
    // Cancel and Task reject -1 by their range checks, so callers may pass the result straight on.
    return -1;
}

bool UploadTableModel::AllEnded() const
{
    // Without this an empty table would count as ended, and the window could report Finished
    // before any file came.
    if (m_rows.empty())
        return false;
    for (const Row& row : m_rows) {
        if (!row.ended)
            return false;
    }
    return true;
}

bool UploadTableModel::AllRegistered() const
{
    for (const Row& row : m_rows) {
        if (row.state != RowState::Registered)
            return false;
    }
    return !m_rows.empty();
}

QString UploadTableModel::Reason(int at) const
{
    return at >= 0 && at < rowCount() ? m_rows[static_cast<size_t>(at)].detail : QString();
}

void UploadTableModel::RowChanged(int at)
{
    // No roles are named, which tells views that all may have changed, including the progress role
    // the bar is painted from.
    emit dataChanged(index(at, 0), index(at, ColumnCount - 1));
}
