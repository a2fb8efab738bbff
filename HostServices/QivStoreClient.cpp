#include "QivStoreClient.h"

#include "EnvService.h"
#include "HozLogObject.h"
#include "IHozLogger.h"
#include "UrlEncoder.h"

#include <cpprest/http_client.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <stdexcept>

namespace kaduhoz {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
std::atomic<long long> g_timeoutMs{kDefaultTimeout.count()};

// Answers of the store service are small; anything beyond this is not one.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

void LogFailure(const QString& url, const QString& reason)
{
    IHozLogger::Get()->LogError(HozLogObject{QStringLiteral("store service request failed. url: "),
                                             UrlEncoder::LoggableAddress(url, true), QStringLiteral(" error: "), reason});
}

// The error is raised only inside Get() and caught there.
struct StoreFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Sends GET <store base address><pathAndQuery> and returns the JSON object of
// a 200 answer. On failure logs the reason and returns false; never throws.
bool Get(const QString& pathAndQuery, QJsonObject& answer, QString& url)
{
    try {
        QString base = QString::fromStdWString(EnvService::GetStoreServiceEndPoint());
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        url = base + pathAndQuery;
        if (base.isEmpty())
            throw StoreFailure("the store service address is not set");

        web::http::client::http_client_config config;
        config.set_timeout(QivStoreClient::Timeout());
        web::http::client::http_client client(
            web::uri(utility::conversions::to_string_t(url.toStdString())), config);
        web::http::http_response response =
            client.request(web::http::methods::GET, pplx::cancellation_token::none()).get();
        if (response.status_code() != web::http::status_codes::OK)
            throw StoreFailure("status " + std::to_string(response.status_code()));

        const std::vector<unsigned char> body = response.extract_vector().get();
        if (body.size() > kMaxAnswerBytes)
            throw StoreFailure("the answer is too large");
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size())), &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw StoreFailure("the answer is not JSON: " + parseError.errorString().toStdString());
        if (!document.isObject())
            throw StoreFailure("the answer is not a JSON object");
        answer = document.object();
        return true;
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info included.
        LogFailure(url, QStringLiteral("the address is not a valid URI"));
    } catch (const std::exception& e) {
        LogFailure(url, QString::fromUtf8(e.what()));
    } catch (...) {
        LogFailure(url, QStringLiteral("unknown error"));
    }
    return false;
}

QString QueryValue(const std::wstring& text)
{
    return UrlEncoder::Encode(QString::fromStdWString(text), QStringLiteral("utf-8"));
}

} // namespace

QivStoreClient::QivStoreClient() = default;
QivStoreClient::~QivStoreClient() = default;

std::wstring QivStoreClient::GetObjectKeyByHttp(const std::wstring& md5) const
{
    QJsonObject answer;
    QString url;
    if (!Get(QStringLiteral("/objects?md5=") + QueryValue(md5), answer, url))
        return {};
    const QJsonValue objectKey = answer.value(QStringLiteral("objectKey"));
    if (!objectKey.isString()) {
        LogFailure(url, QStringLiteral("\"objectKey\" is missing or not a string"));
        return {};
    }
    return objectKey.toString().toStdWString();
}

std::shared_ptr<QivUploadPolicy> QivStoreClient::GetUploadPolicyByHttp(const std::wstring& md5,
                                                                       const std::wstring& fileName) const
{
    QJsonObject answer;
    QString url;
    if (!Get(QStringLiteral("/policy?md5=") + QueryValue(md5) + QStringLiteral("&name=") + QueryValue(fileName),
             answer, url))
        return {};

    // Reasons name the member at fault, never a value: the form parameters
    // carry the policy and its signature.
    const QJsonValue host = answer.value(QStringLiteral("host"));
    if (!host.isString() || host.toString().isEmpty()) {
        LogFailure(url, QStringLiteral("\"host\" is missing, empty or not a string"));
        return {};
    }
    const QJsonValue objectKey = answer.value(QStringLiteral("objectKey"));
    if (!objectKey.isString() || objectKey.toString().isEmpty()) {
        LogFailure(url, QStringLiteral("\"objectKey\" is missing, empty or not a string"));
        return {};
    }
    const QJsonValue parameters = answer.value(QStringLiteral("formParameters"));
    if (!parameters.isArray()) {
        LogFailure(url, QStringLiteral("\"formParameters\" is missing or not an array"));
        return {};
    }

    QivUploadPolicy::FormParameters formParameters;
    const QJsonArray array = parameters.toArray();
    for (int i = 0; i < array.size(); ++i) {
        const QJsonObject parameter = array.at(i).toObject();
        const QJsonValue name = parameter.value(QStringLiteral("name"));
        const QJsonValue value = parameter.value(QStringLiteral("value"));
        if (!array.at(i).isObject() || !name.isString() || name.toString().isEmpty() || !value.isString()) {
            LogFailure(url, QStringLiteral("\"formParameters\"[%1] is not an object with a non-empty string "
                                           "\"name\" and a string \"value\"").arg(i));
            return {};
        }
        formParameters.emplace_back(name.toString().toStdWString(), value.toString().toStdWString());
    }
    return std::make_shared<QivUploadPolicy>(host.toString().toStdWString(), objectKey.toString().toStdWString(),
                                             std::move(formParameters));
}

std::chrono::milliseconds QivStoreClient::Timeout()
{
    return std::chrono::milliseconds(g_timeoutMs.load());
}

void QivStoreClient::SetTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count() > 0 ? timeout.count() : kDefaultTimeout.count());
}

} // namespace kaduhoz
