#pragma once

#include <KaduHozTransportExport.h>
#include <Transport/TlsHandshakeNote.h>

#include <QString>

#include <exception>
#include <optional>

namespace kaduhoz {

// What kind of failure an HTTP exchange of the cpprest clients met instead
// of an answer, and whether another try may meet something else. The store
// client and the upload worker decide retries by this one rule, by the
// error's code where it has one: a handshake that timed out or was reset and
// a resolver's temporary failure are transient like any reset; a refused
// certificate and a scheme that does not fit the server are not.
class KADUHOZ_TRANSPORT_EXPORT TransportFailure
{
public:
    enum class Kind {
        Refused,     // nothing listens at the address (yet)
        TimedOut,    // the peer went silent
        Broken,      // reset or closed on the way, or any other fault of the exchange
        Unresolved,  // the host name does not resolve: a typo stays a typo
        Tls,         // the certificate was refused or the handshake failed: the same peer refuses again
        ProxyRefused,  // the proxy refused the tunnel with a 4xx (its credentials), or its setting is bad: again
    };

    // `error` is what the request raised, `tls` what the client's
    // TlsHandshakeNote tells about it (TakeFailure).
    static Kind Classify(const std::exception& error, const TlsHandshakeNote::Failure& tls);
    // The same with the note's detail alone (empty when none).
    static Kind Classify(const std::exception& error, const QString& tlsDetail);

    static bool IsTransient(Kind kind);
    // HTTP 429 and 5xx: the peer is busy or failed, and says so.
    static bool IsTransientStatus(int status);

    TransportFailure() = delete;
};

} // namespace kaduhoz
