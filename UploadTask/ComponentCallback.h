#pragma once

#include <KaduHozUploadServiceExport.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace kaduhoz {

class ComponentUploadResult;
class UploadClient;
class UploadTask;

// Registers one uploaded file with the platform: the callback, made again
// only where the platform cannot have acted on it (a refused connection,
// HTTP 429 and 503) with the library's retry pauses, and the heal of a stale
// store: bytes the store said it holds that the platform cannot find are to
// be posted once more, and a second "not found" names both answers.
//
// Lives on the thread it is made on; the requests' answers and the pauses
// come through its event loop. An attempt of the host's own (SetAttempt) is
// made on that thread, inside Start or the pause's end.
class KADUHOZ_UPLOAD_EXPORT ComponentCallback : public QObject
{
    Q_OBJECT

public:
    // One attempt, as the platform answered it.
    enum class Outcome { Registered, Retryable, Failed };
    Q_ENUM(Outcome)
    // The registration as a whole.
    enum class Ending {
        Registered,
        Failed,
        PostAgain,  // the store's index is stale: the bytes are to be posted again, then registered
        Stopped,    // the gate closed before a further attempt: nothing more was sent
    };
    Q_ENUM(Ending)

    struct KADUHOZ_UPLOAD_EXPORT Answer
    {
        Outcome outcome = Outcome::Failed;
        std::shared_ptr<ComponentUploadResult> result;  // the platform's record, when it gave one
        bool answered = true;  // false: nothing came back in time (the request's time-out, or the guard's)
        int status = 0;        // the HTTP status; 0: none
        int networkError = 0;  // QNetworkReply::NetworkError; 0: none
        QString networkText;   // the network's words for it
        QString errorText;     // the library's text of the failure ("request error:http code - 503, ...")
        QString refusalCode;   // the platform's own refusal: its code and message
        QString refusalMessage;
        QString reason;        // the failure in the host's words

        bool Refused() const;  // the connection was refused: nothing reached the platform
        bool TokenRejected() const { return status == 401 || status == 403; }
        bool NotFound() const { return refusalCode == QLatin1String("object_not_found"); }
    };
    // A blocking exchange of the host's own in place of the request; it
    // fills the status or the refused connection for the retry rule.
    using Attempt = std::function<Answer(const CallbackComponentUploadEntiy&)>;
    using Describe = std::function<QString(const Answer&)>;
    using Gate = std::function<bool()>;

    explicit ComponentCallback(CallbackComponentUploadEntiy entity, QObject* parent = nullptr);
    ~ComponentCallback() override;

    // The record a task's callback body holds, the task's own values where
    // the body leaves one out.
    static CallbackComponentUploadEntiy EntityOf(UploadTask& task);

    // How many more times an attempt that cannot have registered is made; 3 unless set.
    void SetRetries(int retries);
    // The words of a failure; DefaultReason unless set.
    void SetDescriber(Describe describe);
    void SetAttempt(Attempt attempt);
    // Every request through `client`, which the caller keeps from one
    // registration to the next (on this thread, with the platform address it
    // was made with): its connection is reused while the platform keeps it
    // open, and a fresh one is made after an attempt that failed on it.
    // Unset: a new client, and so a new connection, per attempt.
    void SetClient(std::shared_ptr<UploadClient> client);
    // Asked before a further attempt is paused for and again after the
    // pause; false ends the registration (Failed before the pause, Stopped
    // after it).
    void SetGate(Gate gate);
    // The store said it holds the bytes under `objectKey`: one "not found"
    // for them ends with PostAgain.
    void SetStoredAs(const QString& objectKey);
    // For the callback after the bytes were posted again: the first answer
    // (Reason() of the PostAgain), named with a second "not found".
    void SetEarlierNotFound(const QString& note);

    // Makes the first attempt; Finished comes once, when it has ended.
    void Start();

    bool IsFinished() const { return m_finished; }
    Ending Result() const { return m_ending; }
    int Attempts() const { return m_attempts; }
    const Answer& Last() const { return m_last; }
    // Failed: why, whole; PostAgain: the note for SetEarlierNotFound.
    QString Reason() const { return m_reason; }

    // The rule: only a refused connection, HTTP 429 and 503 cannot have
    // been acted on.
    static bool Retryable(const Answer& answer);
    // The library's retry pause after `attemptsMade`: its base delay doubled
    // per attempt made, with jitter, 30 s at most.
    static std::chrono::milliseconds PauseAfter(int attemptsMade);
    // "the platform at 127.0.0.1:8080 answered HTTP 500", "connection refused by host:port", ...
    static QString DefaultReason(const Answer& answer);

signals:
    void AttemptStarting(int attempt);  // 1 for the first
    // After an attempt that may be made again, before the pause; the same
    // is logged as "retrying the callback (attempt N of M) in 1.2 s after: <reason>".
    void Pausing(int nextAttempt, int of, std::chrono::milliseconds pause, const QString& reason);
    void Finished(kaduhoz::ComponentCallback::Ending ending);

private:
    void MakeAttempt();
    void OnReply();
    void Handle(Answer answer);
    void End(Ending ending, const QString& reason);

    CallbackComponentUploadEntiy m_entity;
    int m_retries = 3;
    Describe m_describe;
    Attempt m_attempt;
    Gate m_gate;
    QString m_storedAs;
    QString m_earlierNotFound;

    std::shared_ptr<UploadClient> m_keptClient;  // the caller's, for every attempt; null: none
    std::shared_ptr<UploadClient> m_client;      // the attempt's: the kept one, or a new one
    std::unique_ptr<QObject> m_reply;        // the attempt under way
    QTimer m_guard{this};
    QTimer m_pause{this};
    int m_attempts = 0;
    Answer m_last;
    Ending m_ending = Ending::Failed;
    QString m_reason;
    bool m_finished = false;
};

} // namespace kaduhoz
