#pragma once

#include "FileRecord.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace kaduhoz {
class ComponentUploadResult;
class UploadClient;
}

namespace kaduhoz::cli {

class Display;
class ToolLogger;

// One run of the command, done the way a desktop host drives the library:
// start the agent, add the files (the library uploads them inside that
// call), follow every task through its signals, then make the callback for
// each task that has a callback body and hand the answer back to the task.
class UploadRun
{
public:
    struct Settings
    {
        QString platformUrl;  // for messages; the library reads it from EnvService
        QString storeUrl;
        QString projectId;
        QString categoryCode;
        bool blocking = false;
        int timeoutSeconds = 60;
    };

    UploadRun(Settings settings, ToolLogger& logger, Display& display);
    ~UploadRun();

    void Run(const QStringList& files);

    const std::vector<FileRecord>& Records() const { return m_records; }
    bool AllRegistered() const;
    // What went wrong across files, for one hint each at the end.
    bool TokenRejected() const { return m_tokenRejected; }
    bool PlatformUnreachable() const { return m_platformUnreachable; }
    bool StoreUnreachable() const { return m_storeUnreachable; }

private:
    void Check(FileRecord& record);
    void OnWorkerRequired(const std::shared_ptr<UploadTask>& task);
    void FinishUpload();
    void Register(size_t index);
    void OnFinished(size_t index, const std::shared_ptr<ComponentUploadResult>& result);
    void Fail(size_t index, const QString& error);
    void Show(size_t index);

    QString DescribeUploadFailure(const QStringList& errors);
    QString DescribeCallbackError(const QString& error);
    QString DescribeBlockingFailure(const QStringList& errors);

    Settings m_settings;
    ToolLogger& m_logger;
    Display& m_display;
    std::unique_ptr<UploadClient> m_client;
    QObject m_context;                 // ends the signal connections with the run
    std::vector<FileRecord> m_records;
    std::vector<QString> m_libraryPaths;  // the path handed to the library, per record ("" if not handed)
    int m_current = -1;                // the record whose upload runs now
    bool m_tokenRejected = false;
    bool m_platformUnreachable = false;
    bool m_storeUnreachable = false;
};

} // namespace kaduhoz::cli
