#pragma once

#include "CommandLine.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace kaduhoz {
class UploadClient;
class UploadTask;
}

namespace kaduhoz::cli {

class HashProgress;
class ToolLogger;

// The worker side of `kaduhoz-upload --worker`: one library instance that
// uploads and registers one file at a time, the way a desktop host drives
// the library (the agent, AddTaskFromFiles with the one file, the task's
// signals, the callback, SetResult), and reports every step as a line on
// standard output. Files arrive one per line on standard input.
class WorkerSession
{
public:
    WorkerSession();
    ~WorkerSession();

    // Serves until standard input ends; the process's exit status.
    int Run();

private:
    void Configure(const Options& options);
    void Upload(int index, const QString& path);
    void Check(int index, const QString& path);
    void OnWorkerRequired(const std::shared_ptr<UploadTask>& task);
    // Registers the uploaded task; the event that ends the file.
    QJsonObject Register(const std::shared_ptr<UploadTask>& task, const QString& md5, const QString& objectKey);

    void Send(QJsonObject event);
    QJsonObject Failure(const QString& error);

    QString DescribeUploadFailure(const std::shared_ptr<UploadTask>& task, const QStringList& errors);
    QString DescribeCallbackError(const QString& error);
    QString DescribeBlockingFailure(const QStringList& errors);

    Options m_options;
    std::shared_ptr<ToolLogger> m_logger;   // installed in the library for the life of the process
    std::unique_ptr<UploadClient> m_client;  // the callback's, made anew for each file
    QObject m_context;                      // ends the signal connections with the session
    int m_index = -1;                       // the file under way
    std::shared_ptr<UploadTask> m_task;     // its task, shared with the library's queue
    QString m_name;                         // the name to register it under; empty: the file's
    std::unique_ptr<HashProgress> m_hashProgress;  // while it is hashed
    bool m_tokenRejected = false;
    bool m_platformUnreachable = false;
    bool m_storeUnreachable = false;
};

} // namespace kaduhoz::cli
