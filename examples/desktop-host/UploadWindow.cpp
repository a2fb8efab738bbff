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
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QUrl>

using namespace kaduhoz;

namespace {

// Paints the progress column as a bar.
class ProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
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
    , m_model(new UploadTableModel(this))
    , m_table(new QTableView(this))
    , m_total(new QProgressBar(this))
    , m_summary(new QLabel(this))
{
    setWindowTitle(QStringLiteral("KaduHoz upload"));
    setAcceptDrops(true);
    resize(980, 330);

    QToolBar* tools = addToolBar(QStringLiteral("Files"));
    tools->setMovable(false);
    tools->addAction(QStringLiteral("Add files…"), this, &UploadWindow::ChooseFiles);
    tools->addAction(QStringLiteral("Cancel all"), m_model, &UploadTableModel::CancelAll);

    m_table->setModel(m_model);
    m_table->setItemDelegateForColumn(UploadTableModel::ProgressColumn, new ProgressDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(false);
    m_table->horizontalHeader()->setSectionResizeMode(UploadTableModel::ResultColumn, QHeaderView::Stretch);
    m_table->setColumnWidth(UploadTableModel::NameColumn, 200);
    m_table->setColumnWidth(UploadTableModel::ProgressColumn, 180);
    setCentralWidget(m_table);

    m_total->setRange(0, 1000);
    m_total->setValue(0);
    m_total->setFormat(QStringLiteral("total %p%"));
    statusBar()->addWidget(m_summary, 1);
    statusBar()->addPermanentWidget(m_total, 1);

    // Backend to window: queued, the backend's thread is not ours.
    connect(backend, &UploadBackend::TaskCreated, this, &UploadWindow::OnTaskCreated, Qt::QueuedConnection);
    connect(backend, &UploadBackend::TaskStarted, m_model, &UploadTableModel::MarkStarted, Qt::QueuedConnection);
    connect(backend, &UploadBackend::TaskEnded, this, &UploadWindow::OnTaskEnded, Qt::QueuedConnection);
    // Window to backend: AddFiles runs on the backend's thread.
    connect(this, &UploadWindow::FilesAdded, backend, &UploadBackend::AddFiles, Qt::QueuedConnection);

    connect(&m_tick, &QTimer::timeout, this, &UploadWindow::Tick);
    m_tick.start(100);
    Tick();
}

void UploadWindow::AddFiles(const QStringList& paths)
{
    if (!paths.isEmpty())
        emit FilesAdded(paths);
}

void UploadWindow::ChooseFiles()
{
    AddFiles(QFileDialog::getOpenFileNames(this, QStringLiteral("Files to upload")));
}

void UploadWindow::dragEnterEvent(QDragEnterEvent* event)
{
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
    QMainWindow::closeEvent(event);
}

void UploadWindow::OnTaskCreated(const std::shared_ptr<UploadTask>& task)
{
    m_model->AddTask(task);
    const int row = m_model->RowOf(task.get());
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_table);
    cancel->setObjectName(QStringLiteral("cancel-") + QString::fromStdWString(task->Id()));
    const UploadTask* key = task.get();
    connect(cancel, &QPushButton::clicked, this, [this, key, cancel] {
        if (m_model->Cancel(m_model->RowOf(key)))
            cancel->setEnabled(false);
    });
    m_table->setIndexWidget(m_model->index(row, UploadTableModel::CancelColumn), cancel);
    m_finished = false;
    Tick();
}

void UploadWindow::OnTaskEnded(const std::shared_ptr<UploadTask>& task, bool registered, const QString& detail)
{
    m_model->MarkEnded(task, registered, detail);
    const int row = m_model->RowOf(task.get());
    if (QWidget* cancel = m_table->indexWidget(m_model->index(row, UploadTableModel::CancelColumn)))
        cancel->setEnabled(false);
    Tick();
}

void UploadWindow::Tick()
{
    m_model->Refresh();
    m_total->setValue(static_cast<int>(m_model->TotalProgress() * 1000.0 + 0.5));
    int ended = 0;
    int registered = 0;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const auto state = static_cast<UploadTableModel::RowState>(
            m_model->index(row, 0).data(UploadTableModel::RowStateRole).toInt());
        ended += state == UploadTableModel::RowState::Registered || state == UploadTableModel::RowState::Cancelled
                         || state == UploadTableModel::RowState::Failed
                     ? 1
                     : 0;
        registered += state == UploadTableModel::RowState::Registered ? 1 : 0;
    }
    m_summary->setText(m_model->rowCount() == 0
                           ? QStringLiteral("Drop files here or add them with the button")
                           : QStringLiteral("%1 of %2 files ended, %3 registered")
                                 .arg(ended)
                                 .arg(m_model->rowCount())
                                 .arg(registered));
    if (!m_finished && m_model->AllEnded()) {
        m_finished = true;
        emit Finished(m_model->AllRegistered());
        if (m_exitWhenDone)
            close();
    }
}
