/*
 * Shows the upload batch as a table, a details pane and a footer, and passes the user's files and
 * cancels on to it. Paths from the dialog, a drop or a caller go through AddFiles to the backend;
 * a row appears only when TaskCreated comes back and OnTaskCreated hands the task to the model.
 * From then on OnFileChanged follows the outcomes, while Tick polls the model and the batch's
 * totals. Tick also decides when all is over: it emits Finished once, guarded by m_finished, which
 * each new task resets.
 */
#include "UploadWindow.h"

#include "UploadBackend.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

using namespace kaduhoz;

namespace {

// Paints the progress column as a bar.
class ProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The bar is drawn by the application's style from an option structure, so no progress bar
        // widget is needed per row.
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        // Has to match the 0 to 1000 scale of ProgressRole; the text comes separately from the
        // display role, with one decimal.
        bar.maximum = 1000;
        bar.progress = index.data(UploadTableModel::ProgressRole).toInt();
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.state = option.state | QStyle::State_Horizontal;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }
};

} // namespace

UploadWindow::UploadWindow(UploadBackend* backend, QWidget* parent)
    : QMainWindow(parent)
    , m_batch(backend->Batch())
    , m_model(new UploadTableModel(this))
    , m_table(new QTableView(this))
    , m_total(new QProgressBar(this))
    , m_summary(new QLabel(this))
    , m_details(new QPlainTextEdit(this))
{
    // The order below matters: the model needs its batch before tasks arrive, and the table needs
    // its model before column widths are set or its selection model is used.
    setWindowTitle(QStringLiteral("KaduHoz upload"));
    setAcceptDrops(true);
    resize(980, 360);

    QToolBar* tools = addToolBar(QStringLiteral("Files"));
    tools->setMovable(false);
    tools->addAction(QStringLiteral("Add files…"), this, &UploadWindow::ChooseFiles);
    tools->addAction(QStringLiteral("Cancel all"), m_model, &UploadTableModel::CancelAll);

    m_model->SetBatch(m_batch);
    m_table->setModel(m_model);
    // The view does not take ownership of a delegate, so the table is made its parent to have it
    // deleted.
    m_table->setItemDelegateForColumn(UploadTableModel::ProgressColumn, new ProgressDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    // The reason takes what the fixed columns leave; they fit in 600 px.
    QHeaderView* header = m_table->horizontalHeader();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(40);
    // The six widths add up to 582 px. Widening one takes the space from the reason column.
    m_table->setColumnWidth(UploadTableModel::NameColumn, 120);
    m_table->setColumnWidth(UploadTableModel::SizeColumn, 72);
    m_table->setColumnWidth(UploadTableModel::StateColumn, 78);
    m_table->setColumnWidth(UploadTableModel::ProgressColumn, 110);
    m_table->setColumnWidth(UploadTableModel::SpeedColumn, 140);
    m_table->setColumnWidth(UploadTableModel::CancelColumn, 62);

    m_details->setReadOnly(true);
    m_details->setMaximumBlockCount(50);
    m_details->setPlaceholderText(QStringLiteral("Select a row to read its whole reason here"));
    // Room for three lines of text plus 12 px for the frame and margins: a line spacing of 16
    // gives 60 px.
    m_details->setFixedHeight(m_details->fontMetrics().lineSpacing() * 3 + 12);
    auto* centre = new QWidget(this);
    auto* layout = new QVBoxLayout(centre);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_details);
    setCentralWidget(centre);

    // The same 0 to 1000 scale that Tick uses for the done fraction; %p turns it into a
    // percentage.
    m_total->setRange(0, 1000);
    m_total->setValue(0);
    m_total->setFormat(QStringLiteral("registered %p%"));
    m_total->setMaximumWidth(220);
    statusBar()->addWidget(m_summary, 1);
    statusBar()->addPermanentWidget(m_total);

    // Backend to window: queued, the backend's thread is not ours.
    connect(backend, &UploadBackend::TaskCreated, this, &UploadWindow::OnTaskCreated, Qt::QueuedConnection);
    // The model connected to this signal earlier, in SetBatch, so its slot is queued first and the
    // row is up to date when OnFileChanged here reads it. Connecting in the other order would show
    // the state before the change.
    connect(m_batch, &UploadBatch::FileChanged, this, &UploadWindow::OnFileChanged, Qt::QueuedConnection);
    // Window to backend: AddFiles runs on the backend's thread.
    connect(this, &UploadWindow::FilesAdded, backend, &UploadBackend::AddFiles, Qt::QueuedConnection);
    // setModel gives the table a new selection model, so this connection must come after it and be
    // made again if the model is ever replaced.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UploadWindow::ShowDetails);

    // The batch's own signals cannot come while its thread hashes a file:
    // the window reads its totals itself, ten times a second.
    connect(&m_tick, &QTimer::timeout, this, &UploadWindow::Tick);
    m_tick.start(100);
    // Fills the footer at once instead of leaving it blank until the first time-out.
    Tick();
}

void UploadWindow::AddFiles(const QStringList& paths)
{
    // A dialog that was dismissed and a drop without local files both give an empty list, which is
    // not worth waking the backend for.
    if (!paths.isEmpty())
        emit FilesAdded(paths);
}

void UploadWindow::ChooseFiles()
{
    AddFiles(QFileDialog::getOpenFileNames(this, QStringLiteral("Files to upload")));
}

void UploadWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers the drop only if the enter event was accepted. Web links pass this test too;
    // dropEvent filters them out.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void UploadWindow::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    AddFiles(paths);
    event->acceptProposedAction();
}

void UploadWindow::closeEvent(QCloseEvent* event)
{
    // The library's thread ends only when its current file does.
    m_model->CancelAll();
    // The cancels are only requests: the window closes without waiting for the files to stop.
    QMainWindow::closeEvent(event);
}

void UploadWindow::OnTaskCreated(const std::shared_ptr<UploadTask>& task)
{
    m_model->AddTask(task);
    // The button is tied to the task and not to a row number: the click looks the row up again.
    // The raw pointer serves only for comparison, and its address cannot be reused while the
    // model's row shares ownership of the task.
    const int row = m_model->RowOf(task.get());
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_table);
    cancel->setObjectName(QStringLiteral("cancel-") + QString::fromStdWString(task->Id()));
    const UploadTask* key = task.get();
    connect(cancel, &QPushButton::clicked, this, [this, key, cancel] {
        if (m_model->Cancel(m_model->RowOf(key)))
            cancel->setEnabled(false);
    });
    m_table->setIndexWidget(m_model->index(row, UploadTableModel::CancelColumn), cancel);
    // A file added after the batch had finished opens a new round, so Finished can be emitted
    // again.
    m_finished = false;
    // The file may have ended before its row existed, and its signal was then ignored. This call
    // disables the button in that case.
    OnFileChanged(row);
}

void UploadWindow::OnFileChanged(int row)
{
    // The signal can arrive before the task's row has been added.
    if (row < 0 || row >= m_model->rowCount())
        return;
    const auto state =
        static_cast<UploadTableModel::RowState>(m_model->index(row, 0).data(UploadTableModel::RowStateRole).toInt());
    // Cancelling is left out on purpose of this list of end states: the file is still the batch's
    // until it reports an outcome.
    const bool ended = state == UploadTableModel::RowState::Registered || state == UploadTableModel::RowState::Failed
                       || state == UploadTableModel::RowState::Cancelled
                       || state == UploadTableModel::RowState::NotStarted;
    if (QWidget* cancel = m_table->indexWidget(m_model->index(row, UploadTableModel::CancelColumn)); cancel && ended)
        cancel->setEnabled(false);
    ShowDetails();
    // Updates the footer and checks for the end now, without waiting up to 100 ms for the timer.
    Tick();
}

void UploadWindow::ShowDetails()
{
    // selectedRows lists only rows selected in full, which the SelectRows behaviour set in the
    // constructor provides.
    const QModelIndexList selected = m_table->selectionModel()->selectedRows();
    QString text;
    if (!selected.isEmpty()) {
        const int row = selected.first().row();
        text = m_model->index(row, UploadTableModel::NameColumn).data().toString() + QStringLiteral(": ")
               + m_model->index(row, UploadTableModel::StateColumn).data().toString();
        const QString reason = m_model->Reason(row);
        if (!reason.isEmpty())
            text += QStringLiteral("\n") + reason;
    } else if (m_batch) {
        // With no row selected, the pane shows why the batch as a whole stopped.
        text = m_batch->StopReason();
    }
    // Setting the text resets the cursor and the scroll position. As this runs on every file
    // change, unchanged text is left alone so the user can go on reading or copying.
    if (m_details->toPlainText() != text)
        m_details->setPlainText(text);
}

bool UploadWindow::MidUpload() const
{
    if (!m_batch)
        return false;
    const UploadBatch::Progress p = m_batch->Snapshot();
    // With 1000 bytes in all and 300 registered, at least 400 must have been sent.
    return p.running > 0 && p.secondsLeft > 0 && p.sentBytes >= p.registeredBytes + p.totalBytes / 10;
}

void UploadWindow::Tick()
{
    m_model->Refresh();
    if (!m_batch)
        return;
    const UploadBatch::Progress p = m_batch->Snapshot();
    // The cast cuts down, so 0.9996 gives 999 and the bar is full only when the fraction reaches
    // 1.
    m_total->setValue(static_cast<int>(p.DoneFraction() * 1000.0));
    QStringList parts;
    if (p.total == 0) {
        parts << QStringLiteral("Drop files here or add them with the button");
    } else {
        // Uploaded counts together with registered, just as the model shows both outcomes as
        // Registered.
        parts << QStringLiteral("%1 of %2 files registered (%3 of %4)")
                     .arg(p.registered + p.uploaded)
                     .arg(p.total)
                     .arg(UploadTableModel::Bytes(static_cast<double>(p.registeredBytes)),
                          UploadTableModel::Bytes(static_cast<double>(p.totalBytes)));
        for (const auto& count : {std::make_pair(p.failed, "failed"), std::make_pair(p.cancelled, "cancelled"),
                                  std::make_pair(p.notStarted, "not started")}) {
            // Counts of zero are left out to keep the footer short.
            if (count.first > 0)
                parts << QStringLiteral("%1 %2").arg(count.first).arg(QLatin1String(count.second));
        }
        if (p.running + p.waiting > 0) {
            parts << QStringLiteral("hashed %1, sent %2")
                         .arg(UploadTableModel::Bytes(static_cast<double>(p.hashedBytes)),
                              UploadTableModel::Bytes(static_cast<double>(p.sentBytes)));
            // A stall replaces the speed and also hides the time left, while a negative
            // secondsLeft hides only the time.
            if (p.stalled)
                parts << QStringLiteral("stalled");
            else if (p.bytesPerSecond > 0)
                parts << UploadTableModel::Bytes(p.bytesPerSecond) + QStringLiteral("/s");
            if (p.secondsLeft >= 0 && !p.stalled)
                parts << UploadTableModel::Duration(p.secondsLeft) + QStringLiteral(" left");
        }
    }
    m_summary->setText(parts.join(QStringLiteral(" · ")));
    // Every file of the batch has its row, and every row has ended.
    if (!m_finished && p.finished && m_model->rowCount() == p.total && m_model->AllEnded()) {
        // Set before the emit, because a slot or close() may lead back into Tick, and the timer
        // goes on ticking.
        m_finished = true;
        ShowDetails();
        // Emitted before close(), so a directly connected slot, like the one in main that stores
        // the exit code, has run before the window goes.
        emit Finished(m_model->AllRegistered());
        if (m_exitWhenDone)
            close();
    }
}
