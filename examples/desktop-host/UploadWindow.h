#pragma once

#include "UploadTableModel.h"

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QTableView;
class UploadBackend;

// The window: files come in by the dialog, by drag and drop and from the
// command line; one row each, with a Cancel button; a footer with the bytes
// registered of all, speed and time left; the selected row's whole reason
// in a details pane.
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
    QLabel* Footer() const { return m_summary; }
    QPlainTextEdit* Details() const { return m_details; }
    // A file is being sent, a tenth of all bytes are on their way beyond
    // those registered, and a time left is known.
    bool MidUpload() const;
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
    void OnFileChanged(int index);
    void ShowDetails();
    void Tick();

    kaduhoz::UploadBatch* m_batch;  // the backend's, on the library's thread
    UploadTableModel* m_model;  // owned by the window, as are the widgets
    QTableView* m_table;
    QProgressBar* m_total;
    QLabel* m_summary;
    QPlainTextEdit* m_details;
    QTimer m_tick;
    bool m_exitWhenDone = false;
    bool m_finished = false;
};
