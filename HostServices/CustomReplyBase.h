#pragma once

#include <KaduHozHostServicesExport.h>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <string>

class QNetworkReply;

namespace kaduhoz {

// Base of the object an asynchronous request hands to its caller. It watches
// one QNetworkReply, calls OnReplyFinished() once when that reply is done and
// then emits Finished(). The reply never outlives this object.
//
// A reply whose request carries a transfer time-out and that Qt aborts for
// it finishes with an error text that says it timed out.
//
// An answer body larger than kAnswerLimitBytes (declared, or as it arrives)
// is not read on: the reply is aborted and finishes with "the answer is larger
// than 16 MiB", without OnReplyFinished.
class KADUHOZ_HOST_EXPORT CustomReplyBase : public QObject
{
    Q_OBJECT

public:
    explicit CustomReplyBase(QObject* parent = nullptr);
    ~CustomReplyBase() override;

    // Takes over the reply (replacing and releasing any earlier one). A reply
    // that has finished already, or none at all, is handled from the event
    // loop, so the caller can still complete its set-up and connect Finished.
    void SetReply(QNetworkReply* reply);
    // The same for a reply whose request has run for `runningMs` already (a
    // synchronous one, made on the caller's thread): a time-out counts from
    // the request's start.
    void SetReply(QNetworkReply* reply, qint64 runningMs);

    // Finishes without any network reply, for a request that was never sent:
    // OnReplyFinished is not called, ErrorText() is `errorText`, and Finished
    // is emitted from the event loop as after SetReply(nullptr).
    void Refuse(const std::wstring& errorText);

    QNetworkReply* Reply() const;      // null before SetReply or once the reply is gone
    std::wstring ErrorText() const;    // empty: no error
    bool IsFinished() const;           // OnReplyFinished has run

Q_SIGNALS:
    // Emitted once, after OnReplyFinished. A slot may delete this object.
    void Finished();

protected:
    // Called once when the reply has finished; Reply() is null when there is
    // no reply (none was set, or its manager destroyed it before it finished).
    virtual void OnReplyFinished();

    std::wstring m_errorText;

private:
    void Complete();
    void CheckAnswerSize();
    bool TimedOut() const;
    void ReleaseReply();

    QPointer<QNetworkReply> m_pReply;  // owned here; QPointer because its manager may delete it first
    bool m_finished = false;
    bool m_refused = false;            // Refuse: finish with m_refusal, no reply
    bool m_tooLarge = false;           // the answer passed the limit: aborted, not handled
    std::wstring m_refusal;
    int m_transferTimeoutMs = 0;       // the reply's request's; 0: none
    QElapsedTimer m_sinceStart;        // since SetReply
    qint64 m_runningBeforeMs = 0;      // the request's time before SetReply
    quint64 m_generation = 0;          // counts SetReply calls
};

} // namespace kaduhoz
