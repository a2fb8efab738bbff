#pragma once

#include <KaduHozHostServicesExport.h>

#include <QObject>
#include <QPointer>

#include <string>

class QNetworkReply;

namespace kaduhoz {

// Base of the object an asynchronous request hands to its caller. It watches
// one QNetworkReply, calls OnReplyFinished() once when that reply is done and
// then emits Finished(). The reply never outlives this object.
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
    void ReleaseReply();

    QPointer<QNetworkReply> m_pReply;  // owned here; QPointer because its manager may delete it first
    bool m_finished = false;
    quint64 m_generation = 0;          // counts SetReply calls
};

} // namespace kaduhoz
