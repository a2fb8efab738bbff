#include "UploadTableModel.h"

#include <QLocale>

using namespace kaduhoz;

namespace {

QString Bytes(double bytes)
{
    return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

UploadTableModel::UploadTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int UploadTableModel::rowCount(const QModelIndex& parent) const
{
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
    }
    return QString();
}

QVariant UploadTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    const double size = row.task->FileSize();
    const double fraction = size > 0 ? static_cast<double>(row.bytesSent) / size
                                     : (row.state == RowState::Registered ? 1.0 : 0.0);
    if (role == RowStateRole)
        return static_cast<int>(row.state);
    if (role == ProgressRole)
        return static_cast<int>(fraction * 1000.0 + 0.5);
    if (role == TaskIdRole)
        return QString::fromStdWString(row.task->Id());
    if (role == Qt::ToolTipRole && index.column() == NameColumn)
        return QString::fromStdWString(row.task->FilePath());
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case NameColumn: return QString::fromStdWString(row.task->TargetName());
    case SizeColumn: return Bytes(size);
    case StateColumn: return StateText(row.state);
    case ProgressColumn: return QStringLiteral("%1 %").arg(fraction * 100.0, 0, 'f', 1);
    case SpeedColumn:
        return row.state == RowState::Uploading && row.bytesPerSecond > 0 ? Bytes(row.bytesPerSecond) + QStringLiteral("/s")
                                                                           : QString();
    case ResultColumn: return row.detail;
    default: return QVariant();
    }
}

QVariant UploadTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    static const char* const names[] = {"Name", "Size", "State", "Progress", "Speed", "Component / reason", ""};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

void UploadTableModel::AddTask(const std::shared_ptr<UploadTask>& task)
{
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    Row row;
    row.task = task;
    m_rows.push_back(std::move(row));
    endInsertRows();
    // The task lives on the library's thread: its signals arrive here queued.
    const UploadTask* key = task.get();
    connect(task.get(), &UploadTask::OnStateChanged, this,
            [this, key](const UploadTask::TaskState&, const UploadTask::TaskState& state) { OnStateChanged(key, state); },
            Qt::QueuedConnection);
}

void UploadTableModel::MarkStarted(const std::shared_ptr<UploadTask>& task)
{
    const int at = RowOf(task.get());
    if (at < 0 || m_rows[static_cast<size_t>(at)].state != RowState::Waiting)
        return;
    m_rows[static_cast<size_t>(at)].state = RowState::Hashing;
    RowChanged(at);
}

void UploadTableModel::OnStateChanged(const UploadTask* task, UploadTask::TaskState state)
{
    const int at = RowOf(task);
    if (at < 0 || m_rows[static_cast<size_t>(at)].ended)
        return;
    Row& row = m_rows[static_cast<size_t>(at)];
    if (state == UploadTask::Uploading && row.state != RowState::Cancelling) {
        row.state = RowState::Uploading;
        row.clock.start();
        row.lastBytes = 0;
    }
    RowChanged(at);
}

void UploadTableModel::MarkEnded(const std::shared_ptr<UploadTask>& task, bool registered, const QString& detail)
{
    const int at = RowOf(task.get());
    if (at < 0)
        return;
    Row& row = m_rows[static_cast<size_t>(at)];
    row.ended = true;
    row.state = registered                                 ? RowState::Registered
                : task->FailureReason() == L"cancelled" ? RowState::Cancelled
                                                        : RowState::Failed;
    row.detail = detail;
    row.bytesSent = registered ? static_cast<quint64>(task->FileSize()) : task->BytesSent();
    RowChanged(at);
}

bool UploadTableModel::Cancel(int at)
{
    if (at < 0 || at >= rowCount() || m_rows[static_cast<size_t>(at)].ended)
        return false;
    Row& row = m_rows[static_cast<size_t>(at)];
    // Safe from this thread: the task stops on the library's thread and
    // its end comes back through TaskEnded.
    if (!row.task->Cancel())
        return false;
    row.state = RowState::Cancelling;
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
        if (row.ended || row.state == RowState::Waiting)
            continue;
        const quint64 sent = row.task->BytesSent();
        if (row.state == RowState::Uploading && row.clock.isValid() && row.clock.elapsed() >= 500) {
            row.bytesPerSecond = static_cast<double>(sent - (std::min)(sent, row.lastBytes)) * 1000.0
                                 / static_cast<double>(row.clock.restart());
            row.lastBytes = sent;
        }
        if (row.state == RowState::Uploading && sent >= static_cast<quint64>(row.task->FileSize()) && sent > 0)
            row.state = RowState::Registering;
        if (sent != row.bytesSent) {
            row.bytesSent = sent;
            RowChanged(at);
        }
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
    return -1;
}

bool UploadTableModel::AllEnded() const
{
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

double UploadTableModel::TotalProgress() const
{
    double size = 0;
    double done = 0;
    for (const Row& row : m_rows) {
        size += row.task->FileSize();
        // An ended row counts whole: a failed file has nothing more to send.
        done += row.ended ? row.task->FileSize() : static_cast<double>(row.bytesSent);
    }
    return size > 0 ? done / size : (AllEnded() ? 1.0 : 0.0);
}

void UploadTableModel::RowChanged(int at)
{
    emit dataChanged(index(at, 0), index(at, ColumnCount - 1));
}
