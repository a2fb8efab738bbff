/*
 * Sends one blocking request over the transport's exchange and turns its outcome into a bool, a
 * response body and a log line. Header values are checked before anything is built; then target,
 * headers and body are filled in, Send waits for the ending, and the switch sorts that ending into
 * success or a logged failure. The http_client passed in supplies only its base address and
 * settings and sends nothing itself.
 */
#include "ComponentCommonUtils.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/ResponseWait.h>
#include <HostServices/StringUtil.h>
#include <Transport/HttpExchange.h>
#include <Transport/TransportFactory.h>

#include <QString>

#include <exception>
#include <memory>

namespace {

using kaduhoz::ResponseWait;

void LogFailure(const QString& text)
{
    kaduhoz::IHozLogger::Get()->LogError(kaduhoz::HozLogObject(text));
}

// The name of the first header whose value must not be sent, or nothing.
const char* MalformedHeader(const std::wstring& userId, const std::wstring& token)
{
    // A line break inside a value would end the header and let the rest pass as another one. The
    // token is tested first, so when both values are malformed the log names "Authorization".
    if (tovi::StringUtil::HasControlCharacter(token))
        return "Authorization";
    if (tovi::StringUtil::HasControlCharacter(userId))
        return "X-User-Id";
    return nullptr;
}

} // namespace

bool ComponentCommonUtils::GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                                      const std::wstring& query, const std::wstring& userId,
                                                      const std::wstring& token, std::string& response,
                                                      std::wstring method, const std::string& body,
                                                      std::chrono::milliseconds deadline)
{
    // Cleared before any check, so that each early return of false leaves no text from an earlier
    // call.
    response.clear();
    // Messages built here name the request by its path, without the query.
    const QString where = QString::fromStdWString(path);
    // Never the value itself: it may be a secret.
    if (const char* header = MalformedHeader(userId, token))
    {
        LogFailure(QStringLiteral("blocking request to %1 not sent: malformed header \"%2\": the value holds a "
                                  "control character")
                       .arg(where, QLatin1String(header)));
        return false;
    }

    try
    {
        std::wstring target = path;
        if (!query.empty())
        {
            // The query is joined as given, with no encoding here: path "/items" and query "id=7"
            // make "/items?id=7".
            target += L"?" + query;
        }

        // The client's base address and settings (time-out, proxy, TLS), on
        // the transport's own exchange: every byte of the answer bounded.
        const std::string base = utility::conversions::to_utf8string(client.base_uri().to_string());
        const std::shared_ptr<kaduhoz::HttpExchange> exchange =
            kaduhoz::TransportFactory::Exchange(base, client.client_config());
        kaduhoz::HttpExchange::Request request;
        // Wide strings pass through QString to become UTF-8, the form the exchange's request is
        // filled with.
        request.method = QString::fromStdWString(method).toStdString();
        request.target = QString::fromStdWString(target).toStdString();
        request.headers = {{"Authorization", QString::fromStdWString(token).toStdString()},
                           {"X-User-Id", QString::fromStdWString(userId).toStdString()}};
        if (!body.empty())
        {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body;
        }

        using Ending = kaduhoz::HttpExchange::Ending;
        const kaduhoz::HttpExchange::Result result = exchange->Send(request, ResponseWait::After(deadline));
        // Shared by the two endings that can carry a refused status, so both log it in the same
        // words.
        const auto statusRefused = [&](int status) {
            LogFailure(QStringLiteral("blocking request to %1 answered with http code %2")
                           .arg(where, QString::number(status)));
            return false;
        };
        // There is no default: an ending not listed would drop to the clear and the false at the
        // end.
        switch (result.ending)
        {
        case Ending::Answered:
            // Both bounds are inclusive, and redirects count as refused: 204 succeeds, 302 does
            // not.
            if (result.status < 200 || result.status > 299)
                return statusRefused(result.status);
            response = result.body;
            return true;
        // Both endings are logged as a time-out with the caller's deadline.
        case Ending::Deadline:
        case Ending::Cancelled:
            LogFailure(QStringLiteral("blocking request to %1 timed out: no whole answer within %2 ms")
                           .arg(where, QString::number(deadline.count())));
            return false;
        case Ending::TooLarge:
            // A refused status explains more than the size does: a 500 with an oversized body is
            // logged as code 500. Status 0 is kept out, so it is never logged as an http code, and
            // a 2xx status goes on to the size messages.
            if (result.status != 0 && (result.status < 200 || result.status > 299))
                return statusRefused(result.status);
            // The byte limit is named only when the body broke it; otherwise the result's own text
            // says what was too large.
            if (result.bodyTooLarge)
                LogFailure(QStringLiteral("blocking request to %1: the answer is larger than %2 bytes")
                               .arg(where, QString::number(kMaxAnswerBytes)));
            else
                LogFailure(QStringLiteral("blocking request to %1: %2").arg(where, result.what));
            return false;
        case Ending::Failed:
        case Ending::Invalid:
            // A refused certificate says why in the TLS words of the result.
            LogFailure(QStringLiteral("blocking request to %1 failed: %2").arg(where, result.what + result.tls.LogDetail()));
            return false;
        }
    }
    catch (const std::exception& e)
    {
        LogFailure(QStringLiteral("blocking request to %1 failed: %2").arg(where, QString::fromLocal8Bit(e.what())));
    }
    catch (...)
    {
        LogFailure(QStringLiteral("blocking request to %1 failed").arg(where));
    }
    // Reached after an exception. Clearing again keeps false and an empty response together even
    // if copying the body was what threw.
    response.clear();
    return false;
}
