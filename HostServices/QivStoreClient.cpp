/*
 * Asks the store service for an object key or an upload policy and turns its JSON answer into
 * plain values. Both requests build a path with a query, pass it to Get(), then check the members
 * they need. Get() reads the base address, picks a kept exchange, sends with a deadline and turns
 * the outcome into a last-failure pair, with a log entry when it failed. A useless member found
 * afterwards replaces the success Get() recorded. The mutex guards the exchanges and the last
 * outcome but is not held during a request, so a slow answer does not block LastFailureKind().
 */
#include "QivStoreClient.h"

#include "EnvService.h"
#include "HozLogObject.h"
#include "IHozLogger.h"
#include "ResponseWait.h"
#include "TextFormat.h"
#include "TlsHandshakeNote.h"
#include "TransportFailure.h"
#include "UrlEncoder.h"

#include <Transport/HttpExchange.h>
#include <Transport/TransportFactory.h>
#include <Transport/TransportSettings.h>

#include <cpprest/base_uri.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <stdexcept>
#include <system_error>

namespace kaduhoz {

namespace {

// Called without m_mutex held and before SetFailure(), so a logger that asks the client for its
// last failure does not deadlock, but still sees the earlier outcome.
void LogFailure(const QString& url, const QString& reason)
{
    IHozLogger::Get()->LogError(HozLogObject{QStringLiteral("store service request failed. url: "),
                                             UrlEncoder::LoggableAddress(url, true), QStringLiteral(" error: "), reason});
}

using Text = TextFormat;

// The error is raised only inside Get() and caught there. `logged` is the
// text of the log entry (kept as it always was), `reason` the short one for
// LastFailureReason.
struct StoreFailure : std::runtime_error
{
    StoreFailure(const std::string& logged, QivStoreClient::FailureKind kind, QString reason)
        : std::runtime_error(logged), kind(kind), reason(std::move(reason))
    {
    }
    QivStoreClient::FailureKind kind;
    QString reason;
};

// Values from callers pass through here before they join a query: left raw, the '&' in a file name
// such as "a&b.txt" would end the name at "a" and begin another parameter.
QString QueryValue(const std::wstring& text)
{
    return UrlEncoder::Encode(QString::fromStdWString(text), QStringLiteral("utf-8"));
}

} // namespace

// Filled by Get(): url as soon as the base address is read, object only on success. Callers need
// url afterwards to log a member that is missing or of the wrong type.
struct QivStoreClient::Answer
{
    QJsonObject object;
    QString url;  // the whole address asked, for the log
};

QivStoreClient::QivStoreClient() = default;
QivStoreClient::~QivStoreClient() = default;

std::shared_ptr<HttpExchange> QivStoreClient::ExchangeFor(const std::string& base) const
{
    // A change of a setting the transport reads makes a new exchange.
    const std::string key = TransportFactory::PoolKey(TransportFactory::Leg::Store, base);
    // Held across both the search and the insertion, so two threads asking for the same key share
    // one exchange instead of each making their own.
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_exchanges.find(key);
    if (found != m_exchanges.end())
        return found->second;
    auto exchange = TransportFactory::Exchange(TransportFactory::Leg::Store, base);
    m_exchanges.emplace(key, exchange);
    return exchange;
}

void QivStoreClient::SetFailure(FailureKind kind, const std::wstring& reason) const
{
    // Kind and reason change under one lock, so a stored pair always stems from a single outcome.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lastKind = kind;
    m_lastReason = reason;
}

QivStoreClient::FailureKind QivStoreClient::LastFailureKind() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastKind;
}

std::wstring QivStoreClient::LastFailureReason() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastReason;
}

// Sends GET <store base address><pathAndQuery> and returns the JSON object of
// a 200 answer. On failure logs the reason and returns false; never throws.
bool QivStoreClient::Get(const std::string& pathAndQuery, Answer& answer, const Cancelled& cancelled) const
{
    using Ending = HttpExchange::Ending;
    QString& url = answer.url;
    QString reason;
    // Permanent unless a failure says otherwise: the handlers for foreign exceptions below set
    // only the reason and rely on this value.
    FailureKind kind = FailureKind::Permanent;
    try {
        QString base = QString::fromStdWString(EnvService::GetStoreServiceEndPoint());
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        url = base + QString::fromStdString(pathAndQuery);
        if (base.isEmpty())
            throw StoreFailure("the store service address is not set", FailureKind::Permanent,
                               QStringLiteral("the store service address is not set"));

        // Fixed before the exchange is looked up, so the time spent on that counts against the
        // deadline too.
        const auto deadline = ResponseWait::After(QivStoreClient::Deadline());
        const std::shared_ptr<HttpExchange> exchange = ExchangeFor(base.toStdString());
        HttpExchange::Request request;
        request.target = pathAndQuery;
        // Every read is bounded, the body included: the exchange stops as
        // the answer passes a limit, and has ended when it returns.
        const HttpExchange::Result result = exchange->Send(request, deadline, cancelled);
        // Builds the failure without throwing it, because two places need it: an ordinary answer
        // with a status other than 200, and an oversized one whose status already tells what went
        // wrong.
        const auto statusFailure = [](int status) {
            return StoreFailure("status " + std::to_string(status),
                                TransportFailure::IsTransientStatus(status) ? FailureKind::Transient
                                                                           : FailureKind::Permanent,
                                QStringLiteral("store service answered HTTP %1").arg(status));
        };
        switch (result.ending) {
        case Ending::Answered:
            break;
        case Ending::Cancelled:
            throw StoreFailure("cancelled", FailureKind::Permanent, QStringLiteral("cancelled"));
        // The overall limit ran out. This is distinct from the inactivity time-out, which arrives
        // as Ending::Failed with Kind::TimedOut and is reported with Timeout() instead; with the
        // defaults the texts say 60 s and 30 s.
        case Ending::Deadline:
            throw StoreFailure("no answer within the deadline of " + Text::Seconds(QivStoreClient::Deadline()).toStdString(),
                               FailureKind::Transient,
                               QStringLiteral("store service timed out after ") + Text::Seconds(QivStoreClient::Deadline()));
        case Ending::Invalid:
            throw StoreFailure(result.what.toStdString(), FailureKind::Permanent,
                               QStringLiteral("store service request failed: ") + result.what);
        case Ending::TooLarge:
            // The status first, as for any answer; then which bound it passed.
            if (result.status != 0 && result.status != 200)
                throw statusFailure(result.status);
            if (result.bodyTooLarge)
                throw StoreFailure("the answer is too large", FailureKind::Permanent,
                                   QStringLiteral("the store service answer is too large"));
            // The body was within its bound, so only result.what can tell which other limit was
            // passed.
            throw StoreFailure(result.what.toStdString(), FailureKind::Permanent,
                               QStringLiteral("the store service answer is too large: ") + result.what);
        case Ending::Failed: {
            // The log gets the full detail, TLS part included, while the reason chosen below stays
            // short. This case logs and records for itself and returns, so the handlers at the end
            // do not log it a second time.
            const QString what = result.what + result.tls.LogDetail();
            LogFailure(url, what);
            // Whatever broke the exchange on the way (refused, reset, timed
            // out) may work on another try; a TLS refusal, a name that does
            // not resolve or a proxy's refusal would fail again.
            kind = result.Transient() ? FailureKind::Transient : FailureKind::Permanent;
            // The TLS note is tested first, so when there is one its text is used whatever the
            // failure kind. Failures that match none of the named cases carry the whole detail in
            // the reason.
            if (result.tls)
                reason = QStringLiteral("store service ") + Text::HostName(url) + QStringLiteral(": ") + result.tls.text;
            else if (result.kind == TransportFailure::Kind::Refused)
                reason = QStringLiteral("connection refused by ") + Text::HostName(url);
            else if (result.kind == TransportFailure::Kind::TimedOut)
                reason = QStringLiteral("store service timed out after ") + Text::Seconds(Timeout());
            else
                reason = QStringLiteral("connection to ") + Text::HostName(url) + QStringLiteral(" failed: ") + what;
            SetFailure(kind, reason.toStdWString());
            return false;
        }
        }
        // Checked before parsing, so an HTML error page is reported by its status and not as bad
        // JSON.
        if (result.status != 200)
            throw statusFailure(result.status);

        QJsonParseError parseError{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray(result.body.data(), static_cast<int>(result.body.size())), &parseError);
        // An empty body ends here as well, since it is not a JSON document.
        if (parseError.error != QJsonParseError::NoError)
            throw StoreFailure("the answer is not JSON: " + parseError.errorString().toStdString(),
                               FailureKind::Permanent, QStringLiteral("the store service answer is not JSON"));
        // Valid JSON may still be an array, such as [], which has no members to look up.
        if (!document.isObject())
            throw StoreFailure("the answer is not a JSON object", FailureKind::Permanent,
                               QStringLiteral("the store service answer is not a JSON object"));
        answer.object = document.object();
        // Clears what an earlier request left behind, so the last outcome describes this one.
        SetFailure(FailureKind::None, std::wstring());
        return true;
    } catch (const StoreFailure& e) {
        // Here url may still be empty or hold only the path, when the failure came before a base
        // address was known.
        LogFailure(url, QString::fromUtf8(e.what()));
        kind = e.kind;
        reason = e.reason;
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info included.
        LogFailure(url, QStringLiteral("the address is not a valid URI"));
        reason = QStringLiteral("the store service address is not a valid URI");
    } catch (const std::exception& e) {
        // Must come after the two narrower handlers: both of their types derive from
        // std::exception and would otherwise be caught here, losing the failure kind or logging
        // the address text.
        LogFailure(url, QString::fromUtf8(e.what()));
        reason = QStringLiteral("store service request failed: ") + QString::fromUtf8(e.what());
    } catch (...) {
        LogFailure(url, QStringLiteral("unknown error"));
        reason = QStringLiteral("store service request failed");
    }
    SetFailure(kind, reason.toStdWString());
    return false;
}

// An empty result has two meanings. If the answer holds an empty "objectKey" string,
// LastFailureKind() stays None; after a failure it is Transient or Permanent. Callers must ask it
// to tell the two apart.
std::wstring QivStoreClient::GetObjectKeyByHttp(const std::wstring& md5, const Cancelled& cancelled) const
{
    Answer answer;
    if (!Get("/objects?md5=" + QueryValue(md5).toStdString(), answer, cancelled))
        return {};
    const QJsonValue objectKey = answer.object.value(QStringLiteral("objectKey"));
    if (!objectKey.isString()) {
        LogFailure(answer.url, QStringLiteral("\"objectKey\" is missing or not a string"));
        // Get() has already recorded a success for this answer, so it has to be overwritten here.
        SetFailure(FailureKind::Permanent, L"the store service answer has no object key");
        return {};
    }
    return objectKey.toString().toStdWString();
}

std::shared_ptr<QivUploadPolicy> QivStoreClient::GetUploadPolicyByHttp(const std::wstring& md5,
                                                                       const std::wstring& fileName,
                                                                       const Cancelled& cancelled) const
{
    Answer answer;
    if (!Get("/policy?md5=" + QueryValue(md5).toStdString() + "&name=" + QueryValue(fileName).toStdString(), answer,
             cancelled))
        return {};
    const QString& url = answer.url;
    const QJsonObject& object = answer.object;
    // Shared exit for each unusable member: the log names the exact fault, the caller gets one
    // general reason and a null pointer. The failure is Permanent, replacing the success recorded
    // by Get().
    const auto useless = [this, &url](const QString& logged) {
        LogFailure(url, logged);
        SetFailure(FailureKind::Permanent, L"the store service gave no usable upload policy");
        return std::shared_ptr<QivUploadPolicy>();
    };

    // Reasons name the member at fault, never a value: the form parameters
    // carry the policy and its signature.
    const QJsonValue host = object.value(QStringLiteral("host"));
    if (!host.isString() || host.toString().isEmpty())
        return useless(QStringLiteral("\"host\" is missing, empty or not a string"));
    const QJsonValue objectKey = object.value(QStringLiteral("objectKey"));
    if (!objectKey.isString() || objectKey.toString().isEmpty())
        return useless(QStringLiteral("\"objectKey\" is missing, empty or not a string"));
    const QJsonValue parameters = object.value(QStringLiteral("formParameters"));
    // An empty array passes and gives a policy without form parameters.
    if (!parameters.isArray())
        return useless(QStringLiteral("\"formParameters\" is missing or not an array"));

    QivUploadPolicy::FormParameters formParameters;
    const QJsonArray array = parameters.toArray();
    // One bad entry rejects the whole policy, as a form with a field left out would not be the one
    // the store described. The index counts from zero, so a fault in the second entry is logged as
    // "formParameters"[1]. An empty value is accepted, an empty name is not. Order and duplicates
    // are kept as received.
    for (int i = 0; i < array.size(); ++i) {
        const QJsonObject parameter = array.at(i).toObject();
        const QJsonValue name = parameter.value(QStringLiteral("name"));
        const QJsonValue value = parameter.value(QStringLiteral("value"));
        if (!array.at(i).isObject() || !name.isString() || name.toString().isEmpty() || !value.isString())
            return useless(QStringLiteral("\"formParameters\"[%1] is not an object with a non-empty string "
                                          "\"name\" and a string \"value\"").arg(i));
        formParameters.emplace_back(name.toString().toStdWString(), value.toString().toStdWString());
    }
    return std::make_shared<QivUploadPolicy>(host.toString().toStdWString(), objectKey.toString().toStdWString(),
                                             std::move(formParameters));
}

// These accessors hold no state of their own: the settings belong to the process, so a change made
// through one client class affects all its instances. Get() reads the deadline anew for each
// request.
std::chrono::milliseconds QivStoreClient::Timeout() { return TransportSettings::StoreTimeout(); }
void QivStoreClient::SetTimeout(std::chrono::milliseconds timeout) { TransportSettings::SetStoreTimeout(timeout); }
std::chrono::milliseconds QivStoreClient::Deadline() { return TransportSettings::StoreDeadline(); }
void QivStoreClient::SetDeadline(std::chrono::milliseconds deadline) { TransportSettings::SetStoreDeadline(deadline); }
std::wstring QivStoreClient::CaCertificatesFile() { return TransportSettings::CaCertificatesFile(); }

bool QivStoreClient::SetCaCertificatesFile(const std::wstring& path, std::wstring* reason)
{
    // The reason pointer is passed on as given, null included, which is its default.
    return TransportSettings::SetCaCertificatesFile(path, reason);
}

} // namespace kaduhoz
