#pragma once

#include <UploadTask/UploadBatch.h>

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

// One row per file of the batch, on the GUI thread. Outcomes come from the
// batch's queued FileChanged; the bytes hashed and sent are read from the
// tasks (their counters may be read from any thread) ten times a second.
class UploadTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    // The cancel button comes before the reason, which takes what is left:
    // the button stays in view however narrow the window.
    enum Column { NameColumn, SizeColumn, StateColumn, ProgressColumn, SpeedColumn, CancelColumn, ResultColumn,
                  ColumnCount };
    enum class RowState { Waiting, Hashing, Uploading, Registering, Registered, Cancelling, Cancelled, Failed,
                          NotStarted };
    // Extra roles: the state as RowState, the progress in 0..1000, the task id.
    enum Role { RowStateRole = Qt::UserRole + 1, ProgressRole, TaskIdRole };

    explicit UploadTableModel(QObject* parent = nullptr);

    // The batch the rows are of; it lives on the library's thread.
    void SetBatch(kaduhoz::UploadBatch* batch);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // A new file of the batch, in the batch's order.
    void AddTask(const std::shared_ptr<kaduhoz::UploadTask>& task);
    // The batch says the file's outcome changed.
    void OnFileChanged(int index);
    // Asks the batch to stop the row's file; false when it had ended.
    bool Cancel(int row);
    void CancelAll();
    // Reads the bytes hashed and sent of the running rows and works out
    // their speed and time left.
    void Refresh();

    std::shared_ptr<kaduhoz::UploadTask> Task(int row) const;
    int RowOf(const kaduhoz::UploadTask* task) const;
    bool AllEnded() const;   // at least one row, every row ended
    bool AllRegistered() const;
    // The whole reason a row failed (or was not started, or cancelled).
    QString Reason(int row) const;
    static QString StateText(RowState state);
    static QString Bytes(double bytes);  // IEC units: "1.00 GiB"
    static QString Duration(double seconds);  // "2 min 05 s"

private:
    struct Row
    {
        std::shared_ptr<kaduhoz::UploadTask> task;  // shared with the library
        RowState state = RowState::Waiting;
        quint64 size = 0;
        quint64 moved = 0;  // bytes hashed and sent
        double bytesPerSecond = 0;
        quint64 sampleMoved = 0;
        QElapsedTimer clock;  // since the last speed sample
        QString detail;       // component id, or why not
        bool ended = false;
    };

    static RowState RunningState(const Row& row);
    void RowChanged(int row);

    QPointer<kaduhoz::UploadBatch> m_batch;
    std::vector<Row> m_rows;
};
