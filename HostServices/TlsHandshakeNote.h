#pragma once

#include <KaduHozHostServicesExport.h>

#include <cpprest/http_client.h>

#include <QString>

#include <mutex>

namespace kaduhoz {

// Why the TLS handshake of a cpprest client last refused its peer's
// certificate. The library's own exception says no more than "Error in SSL
// handshake"; this says which check failed (the chain and its issuer, or the
// host name). One note per client, written from the library's threads.
class KADUHOZ_HOST_EXPORT TlsHandshakeNote
{
public:
    // Each TLS context of a client made from `config` then writes the note of
    // that client; a context set-up given before keeps running first.
    // Verification stays as it is: this only watches it.
    static void Watch(web::http::client::http_client_config& config);

    // " (why)" to append to the text of a failed request of a client made
    // from `config`, once; empty when no certificate was refused since.
    static QString TakeDetail(const web::http::client::http_client_config& config);

    void Write(const QString& text);
    QString Take();

private:
    std::mutex m_mutex;
    QString m_text;  // empty: the last check passed, or was taken
};

} // namespace kaduhoz
