#include "UploadClient.h"

#include "BlockingCallbackAnswer.h"

#include <HostServices/ComponentCommonUtils.h>
#include <HostServices/DebugMessageMgr.h>
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/StringUtil.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>
#include <ResponseHandlers/ComponentUploadResultHandler.h>
#include <ResponseHandlers/UploadPolicyResponseHandler.h>
#include <Transport/TransportFactory.h>
#include <UploadAgent/UploadSettings.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cpprest/http_client.h>

#include <exception>
#include <optional>

namespace kaduhoz {

namespace {

const wchar_t* const kAuthor = L"kaduhoz";
const wchar_t* const kDate = L"2026-12-22";

// Outside values must not change which resource or which parameters a
// request names: everything but A-Z a-z 0-9 - _ . ~ is percent-encoded, so a
// well-formed id or digest comes out unchanged.
QString EncodeComponent(const std::wstring& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(value)));
}

QString CallbackPath(const std::wstring& projectId)
{
    return QStringLiteral("/structural/v2/project/%1/suite/upload").arg(EncodeComponent(projectId));
}

// A base address may carry a user name and password; the log never does.
QString LoggableUrl(const QString& url)
{
    // Judged by the text: a URL Qt rejects may carry user info all the same.
    return url.contains(QLatin1Char('@')) ? UrlEncoder::LoggableAddress(url, true) : url;
}

// What a request does when a header value from outside cannot be sent: the
// caller learns which header, never its value; nothing is sent.
template <typename T>
CustomReply<T>* Refused(CustomReply<T>* reply, const char* header)
{
    const QString text =
        QStringLiteral("malformed header \"%1\": the value holds a control character").arg(QLatin1String(header));
    IHozLogger::Get()->LogError(HozLogObject(QStringLiteral("request not sent: ") + text));
    reply->Refuse(text.toStdWString());
    return reply;
}

} // namespace

UploadClient::UploadClient()
    : m_spNetworkAccessManager(TransportFactory::NetworkManager())
    , m_baseUrl(QString::fromStdWString(EnvService::GetRybStructureEndPoint()))
{
}

UploadClient::UploadClient(const UploadClient& other) = default;
UploadClient& UploadClient::operator=(const UploadClient& other) = default;
UploadClient::~UploadClient() = default;

void UploadClient::SetSynchronous(bool synchronous) { m_synchronous = synchronous; }

bool UploadClient::ConfigureAuthorization(QNetworkRequest& request) const
{
    // Read per request: the host renews the token while clients live on.
    const std::wstring token = UserService::Get()->GetToken();
    if (tovi::StringUtil::HasControlCharacter(token))
    {
        // A CR or LF would end the header line and start headers of its own.
        return false;
    }
    request.setRawHeader("Authorization", QString::fromStdWString(token).toUtf8());
    // The token itself is a secret and never reaches the log.
    IHozLogger::Get()->LogDebug(HozLogObject(L"Authorization header: "));
    return true;
}

CustomReply<std::shared_ptr<UploadPolicy>>* UploadClient::GetComponentUploadPolicy(const std::wstring& projectId,
                                                                                  const std::wstring& name,
                                                                                  const std::wstring& md5,
                                                                                  const std::wstring& md) const
{
    // One arg() call for all values: a "%" in an inserted value is never
    // taken for a later marker.
    const QString url = QStringLiteral("%1/structural/project/%2/suite/upload/uri?md5=%3&md=%4&name=%5")
                            .arg(m_baseUrl, EncodeComponent(projectId), EncodeComponent(md5), EncodeComponent(md),
                                 UrlEncoder::Encode(QString::fromStdWString(name), QStringLiteral("utf-8")));
    IHozLogger::Get()->LogInfo(
        HozLogObject(QStringLiteral("request for project component upload policy. request url:") + LoggableUrl(url)));

    QNetworkRequest request = TransportFactory::Request(QUrl(url, QUrl::TolerantMode));
    const bool authorized = ConfigureAuthorization(request);
    if (m_synchronous)
        request.setAttribute(QNetworkRequest::SynchronousRequestAttribute, true);

    if (!m_spNetworkAccessManager)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadClient::GetComponentUploadPolicy",
                             L"this->m_spNetworkAccessManager 为空", kAuthor, kDate);
        return nullptr;
    }

    auto* pCustomReply = new CustomReply<std::shared_ptr<UploadPolicy>>();  // owned by the caller
    if (pCustomReply == nullptr)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadClient::GetComponentUploadPolicy", L"pCustomReply 为空", kAuthor,
                             kDate);
        return nullptr;
    }

    if (!authorized)
    {
        return Refused(pCustomReply, "Authorization");
    }
    QElapsedTimer running;
    running.start();
    QNetworkReply* reply = TransportFactory::Get(*m_spNetworkAccessManager, request);  // owned by pCustomReply
    pCustomReply->SetReply(reply, m_synchronous ? running.elapsed() : 0);
    pCustomReply->SetResponseHandler(std::make_shared<UploadPolicyResponseHandler>());
    return pCustomReply;
}

CustomReply<std::shared_ptr<ComponentUploadResult>>* UploadClient::CallBackComponentUpload(
    const CallbackComponentUploadEntiy& entity) const
{
    const QString url = QStringLiteral("%1%2").arg(m_baseUrl, CallbackPath(entity.projectId));
    IHozLogger::Get()->LogInfo(
        HozLogObject(QStringLiteral("request for calling back component upload. request url:") + LoggableUrl(url)));

    QNetworkRequest request = TransportFactory::Request(QUrl(url, QUrl::TolerantMode));
    const bool authorized = ConfigureAuthorization(request);
    if (m_synchronous)
        request.setAttribute(QNetworkRequest::SynchronousRequestAttribute, true);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));

    const QByteArray body = BuildCallbackBody(entity);

    if (!m_spNetworkAccessManager)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadClient::CallBackComponentUpload", L"m_spNetworkAccessManager为空",
                             kAuthor, kDate);
        return nullptr;
    }

    auto* pCustomReply = new CustomReply<std::shared_ptr<ComponentUploadResult>>();  // owned by the caller
    if (pCustomReply == nullptr)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadClient::CallBackComponentUpload", L"pCustomReply为空", kAuthor, kDate);
        return nullptr;
    }

    if (!authorized)
    {
        return Refused(pCustomReply, "Authorization");
    }
    // Sent once: a cut connection fails the reply instead of Qt sending the
    // callback again, which the platform would register twice.
    QElapsedTimer running;
    running.start();
    QNetworkReply* reply = TransportFactory::Post(*m_spNetworkAccessManager, request, body);  // owned by pCustomReply
    pCustomReply->SetReply(reply, m_synchronous ? running.elapsed() : 0);
    pCustomReply->SetResponseHandler(std::make_shared<ComponentUploadResultHandler>());
    return pCustomReply;
}

std::shared_ptr<ComponentUploadResult> UploadClient::CallBackComponentUploadByHttp(
    const CallbackComponentUploadEntiy& entity) const
{
    // The HTTP and JSON libraries refuse some input by throwing (a base
    // address they cannot parse, a top level that is neither object nor null,
    // an object where text is expected); the caller expects a record or
    // nothing.
    try
    {
        std::shared_ptr<web::http::client::http_client> client;
        try
        {
            client = TransportFactory::CpprestClient(TransportFactory::Leg::PlatformBlocking, m_baseUrl.toStdString());
        }
        catch (const web::uri_exception&)
        {
            // Its text repeats the address, which may hold a password.
            IHozLogger::Get()->LogError(HozLogObject(
                QStringLiteral("fail to call back component upload:the platform address is not a valid URI")));
            return nullptr;
        }

        const QString path = CallbackPath(entity.projectId);
        IHozLogger::Get()->LogInfo(
            HozLogObject(QStringLiteral("request for calling back component upload. request url:") + path));

        std::wstring userId;
        std::wstring token;
        if (UserService* userService = UserService::Get())
        {
            token = userService->GetToken();
            if (!token.empty())
            {
                userId = userService->GetUserId();
            }
        }

        const std::string body = BuildCallbackBody(entity).toStdString();

        std::string response;
        const std::wstring method =
            QString::fromStdString(utility::conversions::to_utf8string(web::http::methods::POST)).toStdWString();
        if (!ComponentCommonUtils::GetComponentDetailFromHttp(*client, path.toStdWString(), std::wstring(), userId,
                                                              token, response, method, body,
                                                              UploadSettings::BlockingDeadline(body.size())))
        {
            return nullptr;
        }

        const std::optional<BlockingCallbackAnswer> answer = ReadBlockingCallbackAnswer(response);
        if (!answer)
        {
            return nullptr;
        }

        auto result = std::make_shared<ComponentUploadResult>();
        if (!result)
        {
            TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadClient::CallBackComponentUploadByHttp", L"result 为空", kAuthor,
                                 kDate);
            return nullptr;
        }

        result->componentId = answer->componentId;
        result->name = answer->name;
        return result;
    }
    catch (const std::exception& e)
    {
        IHozLogger::Get()->LogError(HozLogObject(QStringLiteral("fail to call back component upload:")
                                                 + QString::fromUtf8(e.what())));
    }
    return nullptr;
}

} // namespace kaduhoz
