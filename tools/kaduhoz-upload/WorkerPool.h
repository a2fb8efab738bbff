#pragma once

#include "WorkerProtocol.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QProcess;
class QTimer;

namespace kaduhoz::cli {

// The worker processes of a run: `kaduhoz-upload --worker`, each with its
// own library instance, fed one file at a time over its standard input and
// reporting events on its standard output. Their standard error is the
// command's own (log entries with --verbose). Their environment is the
// command's without its secrets: the token goes over the pipe.
class WorkerPool
{
public:
    struct Callbacks
    {
        std::function<void(int worker, const QJsonObject& event)> event;
        // The worker process is gone; `file` is the file it had, -1 for none.
        std::function<void(int worker, int file, const QString& why)> ended;
    };

    WorkerPool(QString program, QByteArray settingsLine, Callbacks callbacks);
    ~WorkerPool();  // kills what still runs
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `count` workers; false with `error` when none could start.
    bool Start(int count, QString* error);

    int Size() const { return static_cast<int>(m_workers.size()); }
    bool Alive(int worker) const;
    // The file a worker has now; -1 when it is free.
    int Current(int worker) const;
    void Give(int worker, int file, const QString& absolutePath, const WorkerProtocol::FileExtras& extras = {});
    // A line for the worker outside its files (its share of the rate).
    void Tell(int worker, const QJsonObject& message);
    // The worker's file reached a final step: it takes the next one.
    void Release(int worker);

    // Asks every worker to end (SIGTERM): a file under way is abandoned,
    // a callback under way is finished first. A worker still there after
    // kStopGraceMs is killed; one that `registering` says finishes a
    // callback is given `registeringGraceMs` instead.
    void Terminate(std::function<bool(int worker)> registering = {}, int registeringGraceMs = 0);
    void Kill();
    bool AnyAlive() const;

    // The longest report line taken from a worker; past it the worker is
    // ended and its file fails.
    static constexpr int kMaxLineBytes = 1 << 20;
    // How long a worker told to stop has to end outside a callback.
    static constexpr int kStopGraceMs = 2000;
    // The variables a worker is started without.
    static const char* const kSecretVariables[];

private:
    struct Worker
    {
        std::unique_ptr<QProcess> process;
        QByteArray pending;  // a line not complete yet
        int current = -1;
        bool alive = false;
        QString fault;       // why this side ended it; empty when it ended by itself
        std::unique_ptr<QTimer> stopDeadline;  // set once it was told to stop
        bool graceForCallback = false;         // its deadline is a callback's
    };

    void Read(int worker);
    void Finished(int worker, const QString& why);
    bool Registering(int worker) const;
    void StopOverdue(int worker);

    QString m_program;
    QByteArray m_settingsLine;
    Callbacks m_callbacks;
    std::vector<Worker> m_workers;
    std::function<bool(int worker)> m_registering;
    int m_registeringGraceMs = 0;
};

} // namespace kaduhoz::cli
