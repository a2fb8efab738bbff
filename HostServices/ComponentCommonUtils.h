#pragma once

#include <KaduHozHostServicesExport.h>
#include <HostServices/AnswerLimit.h>

#include <cpprest/http_client.h>

#include <chrono>
#include <cstddef>
#include <string>

// Blocking requests of the host's data-management library.
class KADUHOZ_HOST_EXPORT ComponentCommonUtils
{
public:
    // Answers larger than this are refused: a declared Content-Length before
    // any byte of the body is read, any other body as it passes the limit;
    // the request is then cancelled and has ended when the call returns.
    static constexpr std::size_t kMaxAnswerBytes = kaduhoz::kAnswerLimitBytes;

    // Sends one request to `client`'s base address and waits for the answer:
    // `method` (e.g. "POST") on `path`, followed by "?" and `query` when that
    // is not empty. The token goes bare into "Authorization", the user id
    // into "X-User-Id"; a non-empty body is sent as "application/json".
    // Returns true with the response body for a 2xx status; false for any
    // other status, for transport errors, for an answer over kMaxAnswerBytes,
    // for a token or user id with a control character (then nothing is sent)
    // and when the whole exchange has not ended within `deadline` (it is then
    // cancelled); `response` is cleared on false. The client's own time-out
    // only bounds each wait for data, so a peer that trickles is stopped by
    // the deadline alone; milliseconds::max() means none. Never throws.
    static bool GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                           const std::wstring& query, const std::wstring& userId,
                                           const std::wstring& token, std::string& response, std::wstring method,
                                           const std::string& body,
                                           std::chrono::milliseconds deadline = std::chrono::milliseconds::max());
};
