#pragma once

#include <UploadTask/UploadTask.h>

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <vector>

// One row per file, on the GUI thread. Byte counts are read from the tasks
// (UploadTask::BytesSent may be read from any thread); everything else comes
// from the backend's and the tasks' queued signals.
class UploadTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { NameColumn, SizeColumn, StateColumn, ProgressColumn, SpeedColumn, ResultColumn, CancelColumn,
                  ColumnCount };
    enum class RowState { Waiting, Hashing, Uploading, Registering, Registered, Cancelling, Cancelled, Failed };
    // Extra roles: the state as RowState, the progress in 0..1000, the task id.
    enum Role { RowStateRole = Qt::UserRole + 1, ProgressRole, TaskIdRole };

    explicit UploadTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void AddTask(const std::shared_ptr<kaduhoz::UploadTask>& task);
    void MarkStarted(const std::shared_ptr<kaduhoz::UploadTask>& task);
    void MarkEnded(const std::shared_ptr<kaduhoz::UploadTask>& task, bool registered, const QString& detail);
    // Asks the library to stop the row's task; false when it had ended.
    bool Cancel(int row);
    void CancelAll();
    // Reads the bytes sent of the running rows and works out their speed.
    void Refresh();

    std::shared_ptr<kaduhoz::UploadTask> Task(int row) const;
    int RowOf(const kaduhoz::UploadTask* task) const;
    bool AllEnded() const;   // at least one row, every row ended
    bool AllRegistered() const;
    double TotalProgress() const;  // bytes done of all rows over their sizes, 0..1
    static QString StateText(RowState state);

private:
    struct Row
    {
        std::shared_ptr<kaduhoz::UploadTask> task;  // shared with the library
        RowState state = RowState::Waiting;
        quint64 bytesSent = 0;
        double bytesPerSecond = 0;
        quint64 lastBytes = 0;
        QElapsedTimer clock;  // since the last speed sample
        QString detail;
        bool ended = false;
    };

    void OnStateChanged(const kaduhoz::UploadTask* task, kaduhoz::UploadTask::TaskState state);
    void RowChanged(int row);

    std::vector<Row> m_rows;
};
