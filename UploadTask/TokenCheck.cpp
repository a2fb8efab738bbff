#include "TokenCheck.h"

#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/PlatformRequestGuard.h>

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace kaduhoz {

namespace {

using PolicyReply = CustomReply<std::shared_ptr<UploadPolicy>>;

// The md5 of nothing: no file need be read for the question.
const wchar_t kEmptyMd5[] = L"d41d8cd98f00b204e9800998ecf8427e";

} // namespace

TokenCheck::TokenCheck(std::wstring projectId, QObject* parent) : QObject(parent), m_projectId(std::move(projectId))
{
    m_guard.setSingleShot(true);
    connect(&m_guard, &QTimer::timeout, this, [this] {
        m_failure = QStringLiteral("no answer within %1 s")
                        .arg(QString::number(static_cast<double>(UploadSettings::PlatformRequestTimeout().count()) / 1000.0));
        End(Verdict::Unanswered);
    });
}

TokenCheck::~TokenCheck() = default;

void TokenCheck::Start()
{
    if (m_started)
        return;
    m_started = true;
    m_client = std::make_unique<UploadClient>();
    PolicyReply* reply = m_client->GetComponentUploadPolicy(m_projectId, L"token-check", kEmptyMd5, std::wstring());
    if (!reply) {
        // Nothing could be sent: the first file will say why.
        QMetaObject::invokeMethod(this, [this] { End(Verdict::Unanswered); }, Qt::QueuedConnection);
        return;
    }
    m_reply.reset(reply);
    // The reply's Finished comes from the event loop, also for one finished already.
    connect(reply, &CustomReplyBase::Finished, this, &TokenCheck::OnAnswer, Qt::QueuedConnection);
    if (reply->IsFinished())
        QMetaObject::invokeMethod(this, &TokenCheck::OnAnswer, Qt::QueuedConnection);
    PlatformRequestGuard::Start(m_guard);
}

void TokenCheck::Cancel()
{
    End(Verdict::Unanswered);
}

void TokenCheck::OnAnswer()
{
    const auto* reply = static_cast<const PolicyReply*>(m_reply.get());
    if (m_finished || !reply || !reply->IsFinished())
        return;
    const QNetworkReply* network = reply->Reply();
    m_status = network ? network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (m_status == 0) {
        // The reply's own words for an abort of its time-out ("request timed
        // out: ..."); Qt's for anything else.
        const QString text = QString::fromStdWString(reply->ErrorText());
        m_failure = network && (network->error() != QNetworkReply::OperationCanceledError || text.isEmpty())
                        ? network->errorString()
                        : text;
    }
    // Any other answer is the files' to meet; none leaves the question to them.
    End(m_status == 401 || m_status == 403 ? Verdict::Rejected
        : m_status == 0                    ? Verdict::Unanswered
                                           : Verdict::Accepted);
}

void TokenCheck::End(Verdict verdict)
{
    if (m_finished)
        return;
    m_finished = true;
    m_verdict = verdict;
    m_guard.stop();
    // Not deleted here: this may run inside the reply's own emission.
    if (m_reply)
        m_reply.release()->deleteLater();
    emit Finished(verdict);
}

QString TokenCheck::Rejection(const QString& platformAddress, int status)
{
    return QStringLiteral("the platform at %1 rejected the token (HTTP %2)").arg(platformAddress).arg(status);
}

} // namespace kaduhoz

namespace kaduhoz {

QString TokenCheck::RejectionWithFix(const QString& platformAddress, int status)
{
    return Rejection(platformAddress, status) + QStringLiteral(": sign in again, or give the host a valid access token");
}

} // namespace kaduhoz
