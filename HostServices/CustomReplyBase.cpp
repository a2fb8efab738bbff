#include "CustomReplyBase.h"

#include <QMetaObject>
#include <QNetworkReply>

namespace kaduhoz {

CustomReplyBase::CustomReplyBase(QObject* parent)
    : QObject(parent)
{
}

CustomReplyBase::~CustomReplyBase()
{
    ReleaseReply();
}

void CustomReplyBase::SetReply(QNetworkReply* reply)
{
    if (reply == m_pReply.data() && reply != nullptr)
    {
        return;
    }
    ReleaseReply();
    m_pReply = reply;
    m_finished = false;
    const quint64 generation = ++m_generation;

    if (reply == nullptr || reply->isFinished())
    {
        // Queued: the owner attaches its handler right after SetReply. A later
        // SetReply makes this call stale.
        QMetaObject::invokeMethod(
            this,
            [this, generation]() {
                if (generation == m_generation)
                {
                    Complete();
                }
            },
            Qt::QueuedConnection);
        return;
    }

    connect(reply, &QNetworkReply::finished, this, &CustomReplyBase::Complete);
    // A reply deleted by its manager before it finished would leave the
    // caller waiting for ever.
    connect(reply, &QObject::destroyed, this, [this]() {
        m_pReply = nullptr;
        Complete();
    });
}

QNetworkReply* CustomReplyBase::Reply() const
{
    return m_pReply.data();
}

std::wstring CustomReplyBase::ErrorText() const
{
    return m_errorText;
}

bool CustomReplyBase::IsFinished() const
{
    return m_finished;
}

void CustomReplyBase::OnReplyFinished()
{
}

void CustomReplyBase::Complete()
{
    if (m_finished)
    {
        return;
    }
    m_finished = true;
    OnReplyFinished();
    // Last statement: a slot of Finished may delete this object.
    Q_EMIT Finished();
}

void CustomReplyBase::ReleaseReply()
{
    QNetworkReply* reply = m_pReply.data();
    m_pReply = nullptr;
    if (reply == nullptr)
    {
        return;
    }
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
    {
        reply->abort();
    }
    // Not delete: we may be inside the reply's own finished() emission.
    reply->deleteLater();
}

} // namespace kaduhoz
