#pragma once

#include "UploadTableModel.h"

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

class QLabel;
class QProgressBar;
class QTableView;
class UploadBackend;

// The window: files come in by the dialog, by drag and drop and from the
// command line; one row each, with a Cancel button; a total progress bar.
class UploadWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The backend lives on another thread; the window talks to it only
    // through queued connections.
    explicit UploadWindow(UploadBackend* backend, QWidget* parent = nullptr);

    UploadTableModel* Model() const { return m_model; }
    QTableView* Table() const { return m_table; }
    QProgressBar* TotalBar() const { return m_total; }
    // Closes the window once every row has ended (see Finished).
    void SetExitWhenDone(bool exit) { m_exitWhenDone = exit; }

public slots:
    void AddFiles(const QStringList& paths);
    void ChooseFiles();

signals:
    void FilesAdded(const QStringList& paths);
    // Every row has ended; allRegistered: each file was registered.
    void Finished(bool allRegistered);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnTaskCreated(const std::shared_ptr<kaduhoz::UploadTask>& task);
    void OnTaskEnded(const std::shared_ptr<kaduhoz::UploadTask>& task, bool registered, const QString& detail);
    void Tick();

    UploadTableModel* m_model;  // owned by the window, as are the widgets
    QTableView* m_table;
    QProgressBar* m_total;
    QLabel* m_summary;
    QTimer m_tick;
    bool m_exitWhenDone = false;
    bool m_finished = false;
};
