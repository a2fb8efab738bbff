#pragma once

#include "CommandLine.h"
#include "WorkerProtocol.h"

#include <UploadTask/ComponentCallback.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kaduhoz {
class UploadClient;
class UploadTask;
}

namespace kaduhoz::cli {

class FileBudget;
class HashProgress;
class ToolLogger;

// The worker side of `kaduhoz-upload --worker`: one library instance that
// uploads and registers one file at a time, the way a desktop host drives
// the library (the agent, AddTaskFromFiles with the one file, the task's
// signals, the callback, SetResult), and reports every step as a line on
// standard output. Files arrive one per line on standard input.
//
// The worker ends with its coordinator: on SIGTERM, on the end of standard
// input (watched on a thread of its own, so it is seen while a file is under
// way) and, on Linux, when the coordinator dies. A file under way is then
// abandoned, but a callback under way is finished first.
//
// Between files the main thread reads its next line itself, and the watching
// thread only waits for the input's end (POSIX: a poll that no line wakes);
// where a rate cap is shared, whose changes come while a file is under way,
// and on Windows, that thread reads every line and hands the files over.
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
    // One request to the service a file before could not reach; false, with
    // the failure sent, when it cannot be reached still.
    bool Probe(const QJsonObject& probe);
    bool ProbePlatform(QString* reason);

    int Serve();
    // The next line of standard input, whole; false at its end. Used by one
    // thread at a time: the main thread, or the reading thread once it runs.
    bool ReadLine(std::string* line);
    // Applies a rate message at once; false for any other line.
    static bool TakeRate(const std::string& line);
    void StartInput();
    void EndInput();
    void ReadInput();   // the reading thread
    void WatchInput();  // the watching thread
    void InputEnded();
    bool NextLine(std::string* line);
    // Ends the process unless a callback is under way; then at its end.
    void RequestStop();
    void StopIfAsked();
    static bool CoordinatorGone();  // safe in a signal handler
    static void OnStopSignal(int signal);
    void OnRetryEntry(const QString& entry);
    void OnWorkerRequired(const std::shared_ptr<UploadTask>& task);
    // Registers the uploaded task; the event that ends the file. Bytes the
    // store said it holds are posted once more when the platform cannot find them.
    QJsonObject Register(const std::shared_ptr<UploadTask>& task, bool alreadyStored);
    // False, with the failure, when that post fails.
    bool PostAgain(const std::shared_ptr<UploadTask>& task, QJsonObject* failure);
    QString DescribeCallback(const ComponentCallback::Answer& answer);
    // One --blocking callback exchange.
    ComponentCallback::Answer BlockingCallback(const CallbackComponentUploadEntiy& entity);

    // A line for the coordinator. `later`: written with the next line that
    // goes now, in the same write, where the coordinator needs it no sooner.
    void Send(QJsonObject event, bool later = false);
    // What Send held back goes now (before the process ends).
    static void FlushOutput();
    QJsonObject Failure(const QString& error);

    QString DescribeUploadFailure(const std::shared_ptr<UploadTask>& task, const QStringList& errors);
    QString DescribeCallbackError(const QString& error);
    QString DescribeBlockingFailure(const QStringList& errors);

    Options m_options;
    WorkerProtocol::Reports m_reports;      // what the coordinator wants besides the steps
    std::shared_ptr<ToolLogger> m_logger;   // installed in the library for the life of the process
    std::unique_ptr<UploadClient> m_client;  // the blocking callback's, made anew for each attempt
    std::shared_ptr<UploadClient> m_callbackClient;  // every other callback's, kept for the process
    QObject m_context;                      // ends the signal connections with the session
    int m_index = -1;                       // the file under way
    QString m_knownMd5;                     // its digest as an earlier run found it; empty: unknown
    bool m_confirmMd5 = false;              // that digest is young: the library confirms a "stored"
    std::shared_ptr<UploadTask> m_task;     // its task, shared with the library's queue
    QString m_name;                         // the name to register it under; empty: the file's
    std::unique_ptr<HashProgress> m_hashProgress;  // while it is hashed
    std::unique_ptr<FileBudget> m_budget;   // its --max-time, while it uploads
    bool m_tokenRejected = false;
    bool m_platformUnreachable = false;
    bool m_storeUnreachable = false;
    QString m_unreachableHost;              // the storage host that refused the connection, "host:port"

    // Set while a callback is under way: a stop request then waits for its
    // end, so a component is never left registered without the coordinator
    // knowing.
    std::atomic<bool> m_registering{false};
    std::atomic<bool> m_stopRequested{false};

    bool m_readAhead = true;                // the thread reads every line, not the main thread
    std::string m_inputBytes;               // read from standard input, not taken as lines yet
    std::thread m_reader;                   // reads or watches standard input to its end
    int m_watchWake[2] = {-1, -1};          // a pipe that ends the watch when the input ended unseen
    std::mutex m_inputMutex;                // guards the three below
    std::condition_variable m_inputReady;
    std::deque<std::string> m_lines;
    bool m_inputEnded = false;
    bool m_busy = false;                    // a file is under way
};

} // namespace kaduhoz::cli
