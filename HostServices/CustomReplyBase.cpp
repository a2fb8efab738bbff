#include "CustomReplyBase.h"

#include "AnswerLimit.h"
#include "HozLogObject.h"
#include "IHozLogger.h"
#include "UrlEncoder.h"

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

namespace kaduhoz {

namespace {

constexpr qint64 kLimit = static_cast<qint64>(kAnswerLimitBytes);

// Whether the reply's answer is known to be over the limit: by its declared
// length, or by what has arrived.
bool OverLimit(const QNetworkReply& reply)
{
    bool declared = false;
    const qlonglong length = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(&declared);
    return (declared && length > kLimit) || reply.bytesAvailable() > kLimit;
}

QString TooLargeText()
{
    return QStringLiteral("the answer is larger than %1 MiB").arg(kAnswerLimitBytes / (1024 * 1024));
}

} // namespace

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
    SetReply(reply, 0);
}

void CustomReplyBase::SetReply(QNetworkReply* reply, qint64 runningMs)
{
    if (reply == m_pReply.data() && reply != nullptr)
    {
        return;
    }
    ReleaseReply();
    m_pReply = reply;
    m_finished = false;
    m_refused = false;
    m_tooLarge = false;
    m_refusal.clear();
    m_transferTimeoutMs = reply ? reply->request().transferTimeout() : 0;
    m_sinceStart.start();
    m_runningBeforeMs = runningMs > 0 ? runningMs : 0;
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

    // Checked as the answer arrives. Qt's read buffer stays unlimited: with a
    // limit it can stall short of it, waiting for a read that comes only at
    // the end.
    connect(reply, &QNetworkReply::metaDataChanged, this, &CustomReplyBase::CheckAnswerSize);
    connect(reply, &QNetworkReply::readyRead, this, &CustomReplyBase::CheckAnswerSize);
    connect(reply, &QNetworkReply::finished, this, &CustomReplyBase::Complete);
    // A reply deleted by its manager before it finished would leave the
    // caller waiting for ever.
    connect(reply, &QObject::destroyed, this, [this]() {
        m_pReply = nullptr;
        Complete();
    });
}

void CustomReplyBase::Refuse(const std::wstring& errorText)
{
    SetReply(nullptr);
    m_refused = true;
    m_refusal = errorText;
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
    const QNetworkReply* reply = m_pReply.data();
    if (!m_refused && reply != nullptr && OverLimit(*reply))
    {
        m_tooLarge = true;
    }
    if (m_refused)
    {
        m_errorText = m_refusal;
    }
    else if (m_tooLarge)
    {
        m_errorText = TooLargeText().toStdWString();
        IHozLogger::Get()->LogError(HozLogObject{QStringLiteral("request to "),
                                                 UrlEncoder::LoggableAddress(reply ? reply->url().toString()
                                                                                   : QString(), false),
                                                 QStringLiteral(" failed: "), TooLargeText()});
    }
    else
    {
        OnReplyFinished();
        if (TimedOut())
        {
            // Qt reports its own abort as "Operation canceled", which hides the cause.
            m_errorText = QStringLiteral("request timed out: no data for %1 ms")
                              .arg(m_transferTimeoutMs)
                              .toStdWString();
        }
    }
    // Last statement: a slot of Finished may delete this object.
    Q_EMIT Finished();
}

void CustomReplyBase::CheckAnswerSize()
{
    QNetworkReply* reply = m_pReply.data();
    if (m_finished || m_tooLarge || reply == nullptr || !OverLimit(*reply))
    {
        return;
    }
    m_tooLarge = true;
    // Last statement: abort() emits finished at once, and a slot of Finished
    // may delete this object.
    reply->abort();
}

bool CustomReplyBase::TimedOut() const
{
    const QNetworkReply* reply = m_pReply.data();
    // Qt aborts the reply once no data has moved for the time-out, which is
    // never sooner than the time-out after the start; its timer may fire a
    // little early (a coarse timer, up to 5 %). An abort by anyone else before
    // that is no time-out.
    return reply != nullptr && m_transferTimeoutMs > 0 && reply->error() == QNetworkReply::OperationCanceledError
           && m_runningBeforeMs + m_sinceStart.elapsed() >= static_cast<qint64>(m_transferTimeoutMs) * 9 / 10;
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
