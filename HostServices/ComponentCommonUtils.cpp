#include "ComponentCommonUtils.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/ResponseWait.h>
#include <HostServices/StringUtil.h>
#include <HostServices/TlsHandshakeNote.h>

#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

utility::string_t ToStringT(const std::wstring& text)
{
    return tovi::StringUtil::ToStringT(QString::fromStdWString(text));
}

void LogFailure(const QString& text)
{
    kaduhoz::IHozLogger::Get()->LogError(kaduhoz::HozLogObject(text));
}

// Waits for one step of the exchange. Past the deadline the exchange is
// cancelled, which ends the step, and false is returned; the step's outcome
// is then of no interest.
template <typename T>
bool WaitUntil(const pplx::task<T>& step, const std::optional<Clock::time_point>& end,
               pplx::cancellation_token_source& cancel)
{
    if (!end)
    {
        step.wait();
        return true;
    }
    const kaduhoz::ResponseWait wait(step);
    if (wait.WaitUntil(*end))
        return true;
    cancel.cancel();
    try
    {
        step.wait();
    }
    catch (...)
    {
        // A cancelled step ends with an error; the deadline is what is reported.
    }
    return false;
}

std::optional<Clock::time_point> EndOf(std::chrono::milliseconds deadline)
{
    const Clock::time_point now = Clock::now();
    if (deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return std::nullopt;
    return now + deadline;
}

// The name of the first header whose value must not be sent, or nothing.
const char* MalformedHeader(const std::wstring& userId, const std::wstring& token)
{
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
    response.clear();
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

        const std::optional<Clock::time_point> end = EndOf(deadline);
        pplx::cancellation_token_source cancel;
        const auto timedOut = [&] {
            LogFailure(QStringLiteral("blocking request to %1 timed out: no whole answer within %2 ms")
                           .arg(where, QString::number(deadline.count())));
            response.clear();
            return false;
        };

        const pplx::task<web::http::http_response> exchange = client.request(request, cancel.get_token());
        if (!WaitUntil(exchange, end, cancel))
            return timedOut();
        web::http::http_response answer = exchange.get();

        const web::http::status_code status = answer.status_code();
        if (status < 200 || status > 299)
        {
            LogFailure(QStringLiteral("blocking request to %1 answered with http code %2")
                           .arg(where, QString::number(status)));
            return false;
        }

        const auto tooLarge = [&] {
            LogFailure(QStringLiteral("blocking request to %1: the answer is larger than %2 bytes")
                           .arg(where, QString::number(kMaxAnswerBytes)));
            response.clear();
            return false;
        };
        if (answer.headers().content_length() > kMaxAnswerBytes)
            return tooLarge();

        // Read as it arrives, never more than one chunk past the limit.
        concurrency::streams::streambuf<uint8_t> stream = answer.body().streambuf();
        std::vector<uint8_t> chunk(kReadChunkBytes);
        for (;;)
        {
            const pplx::task<size_t> read = stream.getn(chunk.data(), chunk.size());
            if (!WaitUntil(read, end, cancel))
                return timedOut();
            const size_t count = read.get();
            if (count == 0)
                break;
            response.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
            if (response.size() > kMaxAnswerBytes)
                return tooLarge();
        }
        return true;
    }
    catch (const std::exception& e)
    {
        // A refused certificate says why only in the note of the client.
        const QString url = QString::fromStdString(utility::conversions::to_utf8string(client.base_uri().to_string()));
        const kaduhoz::TlsHandshakeNote::Failure tls = kaduhoz::TlsHandshakeNote::TakeFailure(client.client_config(), url, e);
        LogFailure(QStringLiteral("blocking request to %1 failed: %2")
                       .arg(where, QString::fromLocal8Bit(e.what()) + tls.LogDetail()));
    }
    catch (...)
    {
        LogFailure(QStringLiteral("blocking request to %1 failed").arg(where));
    }
    response.clear();
    return false;
}
