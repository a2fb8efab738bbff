#pragma once

// The CA certificates the host named with UploadSettings::SetCaCertificatesFile,
// trusted by a request besides the system's, on either HTTP stack. Internal.

#include <cpprest/http_client.h>

class QNetworkRequest;

namespace kaduhoz {

class TlsTrust
{
public:
    // Adds them to the request's TLS configuration (Qt).
    static void Apply(QNetworkRequest& request);
    // Loads them into each TLS context the client makes (cpprest).
    static void Apply(web::http::client::http_client_config& config);

    TlsTrust() = delete;
};

} // namespace kaduhoz
