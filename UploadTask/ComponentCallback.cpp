/*
 * Runs the callback that registers an uploaded component, from the first attempt to a single
 * ending. Each attempt, whether answered, timed out or not sent, arrives as an Answer in Handle(),
 * which chooses between success, a request to post the file again, failure, and a pause before the
 * next attempt. One single-shot timer limits the wait for a reply, the other spaces the retries.
 * End() closes the run and emits Finished.
 */
#include "ComponentCallback.h"

#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/TextFormat.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/PlatformRequestGuard.h>
#include <UploadTask/TokenCheck.h>
#include <UploadTask/UploadTask.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace kaduhoz {

namespace {

using CallbackReply = CustomReply<std::shared_ptr<ComponentUploadResult>>;

// Applied after the random factor, so no pause exceeds 30 seconds.
constexpr std::chrono::milliseconds kMaxPause(30000);

QString PlatformEndPoint()
{
    return QString::fromStdWString(EnvService::GetRybStructureEndPoint());
}

// Gives host and port without any user name or password. A missing port becomes 443 for https and
// 80 otherwise.
QString AuthorityOf(const QString& address)
{
    const QUrl url(address);
    if (url.host().isEmpty())
        return QString();
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return url.host() + QLatin1Char(':') + QString::number(port);
}

// A key that is missing, empty or not a string gives the fallback, since toString() returns an
// empty text for other JSON types.
QString JsonText(const QJsonObject& object, const char* key, const std::wstring& fallback = {})
{
    const QString text = object.value(QLatin1String(key)).toString();
    return text.isEmpty() ? QString::fromStdWString(fallback) : text;
}

} // namespace

// Concerns the network connection only; a component the platform turned down shows in refusalCode.
bool ComponentCallback::Answer::Refused() const
{
    return networkError == QNetworkReply::ConnectionRefusedError;
}

ComponentCallback::ComponentCallback(CallbackComponentUploadEntiy entity, QObject* parent)
    : QObject(parent), m_entity(std::move(entity))
{
    m_guard.setSingleShot(true);
    connect(&m_guard, &QTimer::timeout, this, [this] {
        // The reply is abandoned, and its request with it.
        m_reply.reset();
        Answer answer;
        answer.answered = false;
        Handle(answer);
    });
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        // The gate is asked again because its answer may have changed during the pause. m_reason
        // still holds the failure that led to the retry.
        if (m_gate && !m_gate()) {
            End(Ending::Stopped, m_reason);
            return;
        }
        MakeAttempt();
    });
}

ComponentCallback::~ComponentCallback() = default;

// Texts in the task's body win over the task's own fields. A body that is not a JSON object leaves
// all of them to the fallbacks, while md5 and objectKey have none and stay empty.
CallbackComponentUploadEntiy ComponentCallback::EntityOf(UploadTask& task)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task.GetBodyDataString())).object();
    CallbackComponentUploadEntiy entity;
    entity.projectId = task.ProjectId();
    entity.categoryCode = JsonText(body, "categoryCode", task.CategoryCode()).toStdWString();
    entity.name = JsonText(body, "name", task.TargetName()).toStdWString();
    entity.md5 = JsonText(body, "md5").toStdWString();
    entity.objectKey = JsonText(body, "objectKey").toStdWString();
    entity.yilProjectAppName = JsonText(body, "yilProjectAppName", task.YilProjectAppName()).toStdWString();
    entity.yilProjectAppVersion = JsonText(body, "yilProjectAppVersion", task.YilProjectAppVersion()).toStdWString();
    return entity;
}

// Counts the attempts after the first: 2 allows three in all.
void ComponentCallback::SetRetries(int retries) { m_retries = qBound(0, retries, 100); }
void ComponentCallback::SetDescriber(Describe describe) { m_describe = std::move(describe); }
void ComponentCallback::SetAttempt(Attempt attempt) { m_attempt = std::move(attempt); }
void ComponentCallback::SetGate(Gate gate) { m_gate = std::move(gate); }
void ComponentCallback::SetClient(std::shared_ptr<UploadClient> client) { m_keptClient = std::move(client); }
void ComponentCallback::SetStoredAs(const QString& objectKey) { m_storedAs = objectKey; }
void ComponentCallback::SetEarlierNotFound(const QString& note) { m_earlierNotFound = note; }

void ComponentCallback::Start()
{
    // A second call does nothing, since the first attempt has already raised the count.
    if (m_attempts == 0 && !m_finished)
        MakeAttempt();
}

void ComponentCallback::MakeAttempt()
{
    ++m_attempts;
    emit AttemptStarting(m_attempts);
    // A supplied attempt replaces the network exchange. Its answer is handled at once, so Finished
    // can be emitted before Start() returns.
    if (m_attempt) {
        Handle(m_attempt(m_entity));
        return;
    }
    // A kept client's connection is the transport's to judge: it is reused
    // only after a whole answer and while the peer has not closed it.
    m_client = m_keptClient ? m_keptClient : std::make_shared<UploadClient>();
    CallbackReply* reply = m_client->CallBackComponentUpload(m_entity);
    if (!reply) {
        Answer answer;
        // Handle() keeps a reason that is already set, so neither the describer nor
        // DefaultReason() is asked.
        answer.errorText = answer.reason = QStringLiteral("the callback could not be sent");
        Handle(answer);
        return;
    }
    m_reply.reset(reply);
    connect(reply, &CustomReplyBase::Finished, this, &ComponentCallback::OnReply, Qt::QueuedConnection);
    // A finished reply may have no signal left to send, so the call is queued by hand. If both
    // arrive, the later one finds m_reply empty, or holding a newer reply, which it handles only
    // if that has finished.
    if (reply->IsFinished())
        QMetaObject::invokeMethod(this, &ComponentCallback::OnReply, Qt::QueuedConnection);
    PlatformRequestGuard::Start(m_guard);
}

void ComponentCallback::OnReply()
{
    // The cast holds because MakeAttempt() stores nothing but a CallbackReply in m_reply.
    const auto* reply = static_cast<const CallbackReply*>(m_reply.get());
    if (!reply || !reply->IsFinished())
        return;
    m_guard.stop();
    Answer answer;
    answer.result = reply->Result();
    answer.errorText = QString::fromStdWString(reply->ErrorText());
    if (const QNetworkReply* network = reply->Reply()) {
        answer.status = network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.networkError = network->error();
        if (network->error() != QNetworkReply::NoError)
            answer.networkText = network->errorString();
        // The transfer time-out's abort, as the reply words it: nothing came in time.
        answer.answered = !(network->error() == QNetworkReply::OperationCanceledError
                            && answer.errorText.startsWith(QLatin1String("request timed out")));
    }
    // "internal request error: custom code - <code>, message - <message>"
    static const QRegularExpression refusal(QStringLiteral("custom code - (.*), message - (.*)$"));
    // The text "custom code - 12, message - no project" gives code "12" and message "no project".
    // The first group is greedy, so if ", message - " occurs twice, the text is split at the last
    // one.
    const QRegularExpressionMatch refused = refusal.match(answer.errorText);
    if (refused.hasMatch()) {
        answer.refusalCode = refused.captured(1);
        answer.refusalMessage = refused.captured(2);
    }
    // Not deleted here: this runs from the reply's own emission.
    m_reply.release()->deleteLater();
    Handle(answer);
}

void ComponentCallback::Handle(Answer answer)
{
    // A result without a component id does not count as registered and goes on as a failed or
    // retryable answer.
    if (answer.result && !answer.result->componentId.empty()) {
        answer.outcome = Outcome::Registered;
        m_last = answer;
        End(Ending::Registered, QString());
        return;
    }
    // The outcome is set before the describer is asked, so that it can read it.
    answer.outcome = Retryable(answer) ? Outcome::Retryable : Outcome::Failed;
    if (answer.reason.isEmpty())
        answer.reason = m_describe ? m_describe(answer) : DefaultReason(answer);
    m_last = answer;

    if (answer.NotFound()) {
        // This check comes first: a callback that already follows a second posting fails with both
        // reasons instead of asking for yet another.
        if (!m_earlierNotFound.isEmpty()) {
            End(Ending::Failed, QStringLiteral("%1; posted again, %2").arg(m_earlierNotFound, answer.reason));
            return;
        }
        if (!m_storedAs.isEmpty()) {
            // The store's index is stale: the bytes are to be posted once more.
            const QString note = QStringLiteral("the store said it holds the file as %1, and %2").arg(m_storedAs, answer.reason);
            IHozLogger::Get()->LogWarn(HozLogObject{QStringLiteral("posting a file again that the store said it holds: "), note});
            End(Ending::PostAgain, note);
            return;
        }
    }
    // With m_retries at 2, attempts 1 and 2 may lead to a pause, and attempt 3 ends the run
    // because 3 > 2.
    if (answer.outcome != Outcome::Retryable || m_attempts > m_retries || (m_gate && !m_gate())) {
        End(Ending::Failed, answer.reason);
        return;
    }
    m_reason = answer.reason;
    const std::chrono::milliseconds pause = PauseAfter(m_attempts);
    IHozLogger::Get()->LogWarn(HozLogObject{QStringLiteral("retrying the callback (attempt %1 of %2) in %3 after: ")
                                                .arg(m_attempts + 1)
                                                .arg(m_retries + 1)
                                                .arg(TextFormat::RoundedSeconds(pause)),
                                            answer.reason});
    emit Pausing(m_attempts + 1, m_retries + 1, pause, answer.reason);
    m_pause.start(static_cast<int>(pause.count()));
}

void ComponentCallback::End(Ending ending, const QString& reason)
{
    // The first ending wins, so Finished is emitted at most once.
    if (m_finished)
        return;
    m_finished = true;
    m_ending = ending;
    m_reason = reason;
    m_guard.stop();
    m_pause.stop();
    emit Finished(ending);
}

// A time-out or a cut connection is not retried, as the platform may already have acted on the
// callback.
bool ComponentCallback::Retryable(const Answer& answer)
{
    return answer.Refused() || answer.status == 429 || answer.status == 503;
}

std::chrono::milliseconds ComponentCallback::PauseAfter(int attemptsMade)
{
    // A random factor in [0.5, 1.5), so that many clients do not retry in step.
    const double base = static_cast<double>(UploadSettings::RetryBaseDelay().count());
    const double factor = 0.5 + QRandomGenerator::global()->generateDouble();
    // With a base of 1000, the third attempt is followed by 1000 * 4 * factor, between 2000 and
    // 6000 ms. The exponent stops at 16, which keeps the shift valid for a hundred retries.
    const double pause = base * static_cast<double>(1u << qBound(0, attemptsMade - 1, 16)) * factor;
    return std::chrono::milliseconds(static_cast<long long>(qMin(pause, static_cast<double>(kMaxPause.count()))));
}

// Goes from the most specific cause to the least. The first match decides, so a refusal code is
// named before the bare HTTP status.
QString ComponentCallback::DefaultReason(const Answer& answer)
{
    const QString platform = TextFormat::HostName(PlatformEndPoint());
    if (answer.TokenRejected())
        return TokenCheck::RejectionWithFix(platform, answer.status);
    if (answer.NotFound())
        return QStringLiteral("the platform answered: %1").arg(answer.refusalMessage);
    if (!answer.refusalCode.isEmpty())
        return QStringLiteral("the platform refused the component: %1 (%2)").arg(answer.refusalMessage, answer.refusalCode);
    if (answer.status != 0)
        return QStringLiteral("the platform at %1 answered HTTP %2").arg(platform).arg(answer.status);
    if (answer.Refused())
        return QStringLiteral("connection refused by %1").arg(AuthorityOf(PlatformEndPoint()));
    // After a time-out the network text would only speak of a cancelled operation, so errorText is
    // used. If that is empty too, the guard's limit is named.
    QString detail = answer.answered && !answer.networkText.isEmpty() ? answer.networkText : answer.errorText;
    if (detail.isEmpty())
        detail = QStringLiteral("none within %1").arg(TextFormat::RoundedSeconds(
            PlatformRequestGuard::Limit()));
    return QStringLiteral("no answer from the platform at %1 (%2)").arg(platform, detail);
}

} // namespace kaduhoz
