#pragma once

#include <KaduHozHostServicesExport.h>

#include <cpprest/http_client.h>

#include <string>

// Blocking requests of the host's data-management library.
class KADUHOZ_HOST_EXPORT ComponentCommonUtils
{
public:
    // Sends one request to `client`'s base address and waits for the answer:
    // `method` (e.g. "POST") on `path`, followed by "?" and `query` when that
    // is not empty. The token goes bare into "Authorization", the user id
    // into "X-User-Id"; a non-empty body is sent as "application/json".
    // Returns true with the response body for a 2xx status; false for any
    // other status and for transport errors (`response` is then cleared).
    // Never throws.
    static bool GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                           const std::wstring& query, const std::wstring& userId,
                                           const std::wstring& token, std::string& response, std::wstring method,
                                           const std::string& body);
};
