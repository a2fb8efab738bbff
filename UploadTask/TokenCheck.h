#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>

namespace kaduhoz {

class UploadClient;

// Asks the platform once, before any file is read or sent, whether it takes
// the token: one upload-policy request for no file, the lightest request the
// token guards. Lives on the thread it is made on, whose event loop carries
// the answer.
class KADUHOZ_UPLOAD_EXPORT TokenCheck : public QObject
{
    Q_OBJECT

public:
    enum class Verdict {
        Accepted,    // any answer but 401 and 403: the token passed
        Rejected,    // 401 or 403
        Unanswered,  // no answer, nothing could be sent, or the check was cancelled
    };
    Q_ENUM(Verdict)

    explicit TokenCheck(std::wstring projectId, QObject* parent = nullptr);
    ~TokenCheck() override;

    // Sends the request with the token and the platform the services hold
    // now. Finished comes once, from the event loop, also when nothing could
    // be sent. The request's own time-out ends it; a guard a little longer
    // ends a wait it leaves open.
    void Start();
    // Abandons the question and its request; Finished comes with Unanswered
    // unless it has come already.
    void Cancel();

    bool IsFinished() const { return m_finished; }
    Verdict Result() const { return m_verdict; }
    int Status() const { return m_status; }  // the HTTP status; 0: none
    // Unanswered: why, as the network says it ("Connection refused"), or that
    // no answer came in time; empty when nothing could be sent.
    QString Failure() const { return m_failure; }
    // "the platform at <address> rejected the token (HTTP 401)", the address
    // as the host words it; also for a rejection met later, by a callback.
    static QString Rejection(const QString& platformAddress, int status);
    // The same with the fix for a host's user: "...: sign in again, or give
    // the host a valid access token".
    static QString RejectionWithFix(const QString& platformAddress, int status);

signals:
    void Finished(kaduhoz::TokenCheck::Verdict verdict);

private:
    void OnAnswer();
    void End(Verdict verdict);

    std::wstring m_projectId;
    std::unique_ptr<UploadClient> m_client;
    std::unique_ptr<QObject> m_reply;  // the request under way
    QTimer m_guard{this};
    Verdict m_verdict = Verdict::Unanswered;
    int m_status = 0;
    QString m_failure;
    bool m_started = false;
    bool m_finished = false;
};

} // namespace kaduhoz
