#include "ComponentCommonUtils.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/ResponseWait.h>
#include <HostServices/StringUtil.h>
#include <HostServices/TlsHandshakeNote.h>

#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using kaduhoz::ResponseWait;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

utility::string_t ToStringT(const std::wstring& text)
{
    return tovi::StringUtil::ToStringT(QString::fromStdWString(text));
}

void LogFailure(const QString& text)
{
    kaduhoz::IHozLogger::Get()->LogError(kaduhoz::HozLogObject(text));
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

        // The library reads the body ahead of us, into memory: its own read
        // must stop as the body passes the limit.
        const auto overLimit = std::make_shared<std::atomic<bool>>(false);  // shared with the library's threads
        request.set_progress_handler(
            [overLimit](web::http::message_direction::direction direction, utility::size64_t bytes) {
                if (direction == web::http::message_direction::download && bytes > kMaxAnswerBytes)
                {
                    overLimit->store(true);
                    throw std::length_error("the answer is too large");
                }
            });

        // Past the deadline the exchange is cancelled, which ends the step
        // waited for; that step's outcome is then of no interest.
        const ResponseWait::Clock::time_point end = ResponseWait::After(deadline);
        pplx::cancellation_token_source cancel;
        const auto timedOut = [&] {
            LogFailure(QStringLiteral("blocking request to %1 timed out: no whole answer within %2 ms")
                           .arg(where, QString::number(deadline.count())));
            response.clear();
            return false;
        };

        const pplx::task<web::http::http_response> exchange = client.request(request, cancel.get_token());
        if (!ResponseWait(exchange).WaitOrCancel(end, cancel))
            return timedOut();
        web::http::http_response answer = exchange.get();
        // Every return before the whole body has arrived: the rest is not read,
        // and the request has ended when the call returns.
        const auto abandon = [&] { ResponseWait(answer.content_ready()).CancelAndSettle(cancel); };

        const web::http::status_code status = answer.status_code();
        if (status < 200 || status > 299)
        {
            abandon();
            LogFailure(QStringLiteral("blocking request to %1 answered with http code %2")
                           .arg(where, QString::number(status)));
            return false;
        }

        const auto tooLarge = [&] {
            abandon();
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
            if (!ResponseWait(read).WaitOrCancel(end, cancel))
            {
                abandon();
                return timedOut();
            }
            size_t count = 0;
            try
            {
                count = read.get();
            }
            catch (...)
            {
                if (!overLimit->load())
                    throw;
                return tooLarge();
            }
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
