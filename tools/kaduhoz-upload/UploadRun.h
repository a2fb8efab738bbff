#pragma once

#include "CommandLine.h"
#include "FileRecord.h"
#include "Report.h"

#include <UploadTask/UnreachableService.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace kaduhoz {
class DigestCache;
}

namespace kaduhoz::cli {

class RateShare;
class SignalWatch;
class WorkerPool;

// One run of the command: checks the token first, hands the files to worker
// processes one at a time (each uploads and registers its file before it
// takes the next), keeps a record per file from their events, drives the
// display, and ends cleanly on a signal, a closed output, a rejected token or
// a service that is gone.
class UploadRun
{
public:
    // `records` holds every file, those that failed their checks already
    // Failed; `program` is this executable, started again as the workers.
    UploadRun(Options options, std::vector<FileRecord> records, Display::Mode mode, QString program);
    ~UploadRun();

    // Runs until every file is done or the run is stopped.
    void Exec();

    const std::vector<FileRecord>& Records() const { return m_records; }
    qint64 ElapsedMs() const { return m_clock.elapsed(); }
    bool AllDone() const;  // every file registered (--dry-run: looked up)
    // The exit status the run's outcome gives, signals aside (ExitCode.h).
    int Verdict() const;
    int Signal() const { return m_signal; }      // the signal that ended the run; 0 for none
    bool StoppedAtOnce() const { return m_hardStop; }
    bool OutputClosed() const { return m_outputClosed; }
    bool TokenRejected() const { return m_tokenRejected; }
    bool PlatformUnreachable() const { return m_platformUnreachable; }
    bool StoreUnreachable() const { return m_storeUnreachable; }
    QString WorkerError() const { return m_workerError; }
    // "the store service at ... cannot be reached: stopping; 38 files not
    // started" when that ended the run; empty otherwise.
    QString ServiceStop() const { return m_serviceStop; }

private:
    void Dispatch();
    void OnEvent(int worker, const QJsonObject& event);
    void OnEnded(int worker, int file, const QString& why);
    void OnSignal(int signal);
    bool CheckToken();
    void StopForService(const QString& service);
    // Marks every file not started yet; how many there were.
    int StopBatch(const QString& why);
    void FinishIfIdle();
    void Show(size_t index);
    // The files whose callback is under way or next, as shown.
    QStringList Registering() const;
    void Quit();
    void SaveDigests();
    void ShareRate(int worker, bool posting);
    // A retry's note gives way once its pause is over.
    void ExpireNotes(qint64 nowMs);
    // Without the display's tick: a timer for the next note to expire.
    void ArmNoteTimer();

    Options m_options;
    std::vector<FileRecord> m_records;
    Display m_display;
    QString m_program;
    std::unique_ptr<WorkerPool> m_pool;
    std::unique_ptr<SignalWatch> m_signals;
    std::unique_ptr<DigestCache> m_digests;  // null with --no-cache
    std::unique_ptr<RateShare> m_rateShare;  // --limit-rate among the workers
    QElapsedTimer m_clock;
    QEventLoop m_loop;
    QEventLoop m_checkWait;  // the token check's wait; a signal ends it
    QTimer m_tick;           // the display's redraws, ten a second at most; only while it shows live
    QTimer m_noteTimer;      // the next note's end, when there is no tick
    size_t m_next = 0;       // the first record that may still be pending
    int m_jobs = 1;
    // The service the last failed file could not reach: the next file asks
    // it first, alone.
    UnreachableService m_services;
    bool m_over = false;     // the loop is to end
    bool m_stopping = false;
    QString m_stopReason;
    int m_signal = 0;
    bool m_hardStop = false;
    bool m_outputClosed = false;
    bool m_tokenRejected = false;
    bool m_platformUnreachable = false;
    bool m_storeUnreachable = false;
    QString m_workerError;
    QString m_serviceStop;
    int m_unreachableFailures = 0;  // files failed because a service could not be reached
    int m_tlsFailures = 0;          // files failed by a refused certificate or another TLS failure
};

} // namespace kaduhoz::cli
