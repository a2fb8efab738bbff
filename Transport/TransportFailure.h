#pragma once

#include <KaduHozTransportExport.h>

#include <QString>

#include <exception>

namespace kaduhoz {

// What kind of failure an HTTP exchange of the cpprest clients met instead
// of an answer, and whether another try may meet something else. The store
// client and the upload worker decide retries by this one rule.
class KADUHOZ_TRANSPORT_EXPORT TransportFailure
{
public:
    enum class Kind {
        Refused,     // nothing listens at the address (yet)
        TimedOut,    // the peer went silent
        Broken,      // reset or closed on the way, or any other fault of the exchange
        Unresolved,  // the host name does not resolve: a typo stays a typo
        Tls,         // the certificate was refused or the handshake failed: the same peer refuses again
        ProxyRefused,  // the proxy answered the tunnel with a 4xx (its credentials): it refuses again
    };

    // `error` is what the request raised, `tlsDetail` the client's
    // TlsHandshakeNote detail taken for it (empty when none).
    static Kind Classify(const std::exception& error, const QString& tlsDetail);

    static bool IsTransient(Kind kind);
    // HTTP 429 and 5xx: the peer is busy or failed, and says so.
    static bool IsTransientStatus(int status);

    TransportFailure() = delete;
};

} // namespace kaduhoz
