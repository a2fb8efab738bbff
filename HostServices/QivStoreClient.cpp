#include "QivStoreClient.h"

#include "EnvService.h"
#include "HozLogObject.h"
#include "IHozLogger.h"
#include "ResponseWait.h"
#include "TextFormat.h"
#include "TlsHandshakeNote.h"
#include "TransportFailure.h"
#include "UrlEncoder.h"

#include <Transport/TransportFactory.h>
#include <Transport/TransportSettings.h>

#include <cpprest/http_client.h>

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

// Waits for the task up to the deadline, in slices that ask `cancelled`;
// past the deadline or once cancelled, cancels the request and fails.
template <typename T>
T WaitOrCancel(const pplx::task<T>& task, std::chrono::steady_clock::time_point deadline,
               pplx::cancellation_token_source& cancel, const QivStoreClient::Cancelled& cancelled)
{
    constexpr std::chrono::milliseconds kSlice{25};
    const ResponseWait wait(task);
    for (;;) {
        const auto now = ResponseWait::Clock::now();
        if (wait.WaitUntil(cancelled ? (std::min)(deadline, now + kSlice) : deadline))
            return task.get();
        if (cancelled && cancelled()) {
            wait.CancelAndSettle(cancel);
            throw StoreFailure("cancelled", QivStoreClient::FailureKind::Permanent, QStringLiteral("cancelled"));
        }
        if (ResponseWait::Clock::now() >= deadline)
            break;
    }
    wait.CancelAndSettle(cancel);
    const QString text = QStringLiteral("store service timed out after ") + Text::Seconds(QivStoreClient::Deadline());
    throw StoreFailure("no answer within the deadline of " + Text::Seconds(QivStoreClient::Deadline()).toStdString(),
                       QivStoreClient::FailureKind::Transient, text);
}

QString QueryValue(const std::wstring& text)
{
    return UrlEncoder::Encode(QString::fromStdWString(text), QStringLiteral("utf-8"));
}

} // namespace

struct QivStoreClient::Answer
{
    QJsonObject object;
    QString url;  // the whole address asked, for the log
};

QivStoreClient::QivStoreClient() = default;
QivStoreClient::~QivStoreClient() = default;

std::shared_ptr<web::http::client::http_client> QivStoreClient::ClientFor(const std::string& base) const
{
    // A change of a setting the transport reads makes a new pool.
    const std::string key = TransportFactory::PoolKey(TransportFactory::Leg::Store, base);
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_clients.find(key);
    if (found != m_clients.end())
        return found->second;
    auto client = TransportFactory::CpprestClient(TransportFactory::Leg::Store, base);
    m_clients.emplace(key, client);
    return client;
}

void QivStoreClient::SetFailure(FailureKind kind, const std::wstring& reason) const
{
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
    QString& url = answer.url;
    QString reason;
    FailureKind kind = FailureKind::Permanent;
    std::shared_ptr<web::http::client::http_client> client;  // outside the try: its note words a TLS failure
    try {
        QString base = QString::fromStdWString(EnvService::GetStoreServiceEndPoint());
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        url = base + QString::fromStdString(pathAndQuery);
        if (base.isEmpty())
            throw StoreFailure("the store service address is not set", FailureKind::Permanent,
                               QStringLiteral("the store service address is not set"));

        const auto deadline = ResponseWait::After(QivStoreClient::Deadline());
        client = ClientFor(base.toStdString());
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri(web::uri(utility::conversions::to_string_t(pathAndQuery)));
        // Stops the read of an answer as soon as it passes the limit: the
        // library keeps what it reads until it is extracted.
        request.set_progress_handler([](web::http::message_direction::direction direction, utility::size64_t bytes) {
            if (direction == web::http::message_direction::download && bytes > kMaxAnswerBytes)
                throw StoreFailure("the answer is too large", FailureKind::Permanent,
                                   QStringLiteral("the store service answer is too large"));
        });
        pplx::cancellation_token_source cancel;
        web::http::http_response response = WaitOrCancel(client->request(request, cancel.get_token()), deadline, cancel, cancelled);
        const web::http::status_code status = response.status_code();
        // Its body is of no use; the request ends before the call returns.
        const auto abandon = [&] { ResponseWait(response.content_ready()).CancelAndSettle(cancel); };
        if (status != web::http::status_codes::OK) {
            abandon();
            throw StoreFailure("status " + std::to_string(status),
                               TransportFailure::IsTransientStatus(status) ? FailureKind::Transient
                                                                         : FailureKind::Permanent,
                               QStringLiteral("store service answered HTTP %1").arg(status));
        }
        // A declared length over the limit is refused before the body is read.
        if (response.headers().content_length() > kMaxAnswerBytes) {
            abandon();
            throw StoreFailure("the answer is too large", FailureKind::Permanent,
                               QStringLiteral("the store service answer is too large"));
        }

        const std::vector<unsigned char> body = WaitOrCancel(response.extract_vector(), deadline, cancel, cancelled);
        if (body.size() > kMaxAnswerBytes)
            throw StoreFailure("the answer is too large", FailureKind::Permanent,
                               QStringLiteral("the store service answer is too large"));
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size())), &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw StoreFailure("the answer is not JSON: " + parseError.errorString().toStdString(),
                               FailureKind::Permanent, QStringLiteral("the store service answer is not JSON"));
        if (!document.isObject())
            throw StoreFailure("the answer is not a JSON object", FailureKind::Permanent,
                               QStringLiteral("the store service answer is not a JSON object"));
        answer.object = document.object();
        SetFailure(FailureKind::None, std::wstring());
        return true;
    } catch (const StoreFailure& e) {
        LogFailure(url, QString::fromUtf8(e.what()));
        kind = e.kind;
        reason = e.reason;
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info included.
        LogFailure(url, QStringLiteral("the address is not a valid URI"));
        reason = QStringLiteral("the store service address is not a valid URI");
    } catch (const web::http::http_exception& e) {
        // A refused certificate says why only in the note of the client.
        const TlsHandshakeNote::Failure tls =
            client ? TlsHandshakeNote::TakeFailure(client->client_config(), url, e) : TlsHandshakeNote::Failure();
        const QString what = QString::fromUtf8(e.what()) + tls.LogDetail();
        LogFailure(url, what);
        // Whatever broke the exchange on the way (refused, reset, timed out)
        // may work on another try; a TLS refusal or a name that does not
        // resolve would fail again.
        const TransportFailure::Kind failure = TransportFailure::Classify(e, tls);
        kind = TransportFailure::IsTransient(failure) ? FailureKind::Transient : FailureKind::Permanent;
        if (tls)
            reason = QStringLiteral("store service ") + Text::HostName(url) + QStringLiteral(": ") + tls.text;
        else if (failure == TransportFailure::Kind::Refused)
            reason = QStringLiteral("connection refused by ") + Text::HostName(url);
        else if (failure == TransportFailure::Kind::TimedOut)
            reason = QStringLiteral("store service timed out after ") + Text::Seconds(Timeout());
        else
            reason = QStringLiteral("connection to ") + Text::HostName(url) + QStringLiteral(" failed: ") + what;
    } catch (const std::exception& e) {
        LogFailure(url, QString::fromUtf8(e.what()));
        reason = QStringLiteral("store service request failed: ") + QString::fromUtf8(e.what());
    } catch (...) {
        LogFailure(url, QStringLiteral("unknown error"));
        reason = QStringLiteral("store service request failed");
    }
    SetFailure(kind, reason.toStdWString());
    return false;
}

std::wstring QivStoreClient::GetObjectKeyByHttp(const std::wstring& md5, const Cancelled& cancelled) const
{
    Answer answer;
    if (!Get("/objects?md5=" + QueryValue(md5).toStdString(), answer, cancelled))
        return {};
    const QJsonValue objectKey = answer.object.value(QStringLiteral("objectKey"));
    if (!objectKey.isString()) {
        LogFailure(answer.url, QStringLiteral("\"objectKey\" is missing or not a string"));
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
    if (!parameters.isArray())
        return useless(QStringLiteral("\"formParameters\" is missing or not an array"));

    QivUploadPolicy::FormParameters formParameters;
    const QJsonArray array = parameters.toArray();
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

std::chrono::milliseconds QivStoreClient::Timeout() { return TransportSettings::StoreTimeout(); }
void QivStoreClient::SetTimeout(std::chrono::milliseconds timeout) { TransportSettings::SetStoreTimeout(timeout); }
std::chrono::milliseconds QivStoreClient::Deadline() { return TransportSettings::StoreDeadline(); }
void QivStoreClient::SetDeadline(std::chrono::milliseconds deadline) { TransportSettings::SetStoreDeadline(deadline); }
std::wstring QivStoreClient::CaCertificatesFile() { return TransportSettings::CaCertificatesFile(); }

bool QivStoreClient::SetCaCertificatesFile(const std::wstring& path, std::wstring* reason)
{
    return TransportSettings::SetCaCertificatesFile(path, reason);
}

} // namespace kaduhoz
