#include "ComponentCommonUtils.h"

#include <HostServices/IHozLogger.h>

#include <QString>

#include <exception>
#include <vector>

namespace {

utility::string_t ToStringT(const std::wstring& text)
{
    return utility::conversions::to_string_t(QString::fromStdWString(text).toStdString());
}

void LogFailure(const QString& text)
{
    kaduhoz::IHozLogger::Get()->LogError(kaduhoz::HozLogObject(text));
}

} // namespace

bool ComponentCommonUtils::GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                                      const std::wstring& query, const std::wstring& userId,
                                                      const std::wstring& token, std::string& response,
                                                      std::wstring method, const std::string& body)
{
    response.clear();
    try
    {
        std::wstring target = path;
        if (!query.empty())
        {
            target += L"?" + query;
        }

        web::http::http_request request(ToStringT(method));
        request.set_request_uri(ToStringT(target));
        request.headers().add(U("Authorization"), ToStringT(token));
        request.headers().add(U("X-User-Id"), ToStringT(userId));
        if (!body.empty())
        {
            // Before set_body, which would otherwise add a type of its own. A
            // byte vector, not a string: cpprest reads a string body through a
            // char buffer cast to an unsigned char one.
            request.headers().add(U("Content-Type"), U("application/json"));
            request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        }

        web::http::http_response answer = client.request(request).get();
        const std::vector<unsigned char> bytes = answer.extract_vector().get();
        const web::http::status_code status = answer.status_code();
        if (status < 200 || status > 299)
        {
            LogFailure(QStringLiteral("blocking request to %1 answered with http code %2")
                           .arg(QString::fromStdWString(path), QString::number(status)));
            return false;
        }
        response.assign(bytes.begin(), bytes.end());
        return true;
    }
    catch (const std::exception& e)
    {
        LogFailure(QStringLiteral("blocking request to %1 failed: %2")
                       .arg(QString::fromStdWString(path), QString::fromLocal8Bit(e.what())));
    }
    catch (...)
    {
        LogFailure(QStringLiteral("blocking request to %1 failed").arg(QString::fromStdWString(path)));
    }
    response.clear();
    return false;
}
