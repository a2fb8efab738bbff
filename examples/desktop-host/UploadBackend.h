#pragma once

#include <UploadTask/UploadBatch.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// The host's side of the upload library, living on a thread of its own: the
// library's objects are made there and block only that thread while a file
// is hashed and sent. The batch does the rest: the token check before any
// byte is sent, the callback with its retries, the totals. The window talks
// to it through queued signals and the batch's thread-safe calls.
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

    // Made with the backend and moved with it; Snapshot, Files, FileAt and
    // Cancel may be called from the window's thread.
    kaduhoz::UploadBatch* Batch() const { return m_batch; }

public slots:
    // Both run on the backend's thread.
    void Start();
    void AddFiles(const QStringList& paths);

signals:
    // Emitted on the backend's thread, in the batch's order: the file's
    // index in the batch is the number of tasks announced before it.
    void TaskCreated(std::shared_ptr<kaduhoz::UploadTask> task);

private:
    Services m_services;
    kaduhoz::UploadBatch* m_batch;  // a child of the backend
    bool m_started = false;
};
