#pragma once

#include <UploadTask/UploadTask.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

// The host's side of the upload library, living on a thread of its own: the
// library's objects are made there and block only that thread while a file
// is hashed and sent. The window talks to it through queued signals.
class UploadBackend : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        QString platformUrl;
        QString storeUrl;
        QString token;  // never logged
        QString projectId = QStringLiteral("demo-project");
        QString categoryCode = QStringLiteral("general");
    };

    explicit UploadBackend(Services services);

public slots:
    // Both run on the backend's thread.
    void Start();
    void AddFiles(const QStringList& paths);

signals:
    // Emitted on the backend's thread; receivers elsewhere get them queued.
    void TaskCreated(std::shared_ptr<kaduhoz::UploadTask> task);
    void TaskStarted(std::shared_ptr<kaduhoz::UploadTask> task);
    // registered: the platform took the file; detail: its component id, or why not.
    void TaskEnded(std::shared_ptr<kaduhoz::UploadTask> task, bool registered, QString detail);

private:
    void RunNext();
    bool Register(const std::shared_ptr<kaduhoz::UploadTask>& task, QString& detail);

    Services m_services;
    std::deque<std::shared_ptr<kaduhoz::UploadTask>> m_pending;  // shared with the window's rows
    bool m_running = false;
};
