#include "TransportFailure.h"

#include <cpprest/http_msg.h>

#include <system_error>

namespace kaduhoz {

TransportFailure::Kind TransportFailure::Classify(const std::exception& error, const QString& tlsDetail)
{
    // The note is written only when a certificate was refused; a handshake
    // that failed otherwise (no TLS on the other side, no common cipher) is
    // named in the library's own text.
    const QString what = QString::fromUtf8(error.what());
    if (!tlsDetail.isEmpty() || what.contains(QLatin1String("handshake"), Qt::CaseInsensitive))
        return Kind::Tls;
    if (what.contains(QLatin1String("Error resolving address")) || what.contains(QLatin1String("Failed to resolve")))
        return Kind::Unresolved;
    // A proxy that refuses the tunnel (wrong or missing credentials, a
    // forbidden port) refuses it again.
    if (what.contains(QLatin1String("response from proxy, received: 4")))
        return Kind::ProxyRefused;
    const auto* http = dynamic_cast<const web::http::http_exception*>(&error);
    // The HTTP library reports a refused connect as "host unreachable".
    if (http && (http->error_code() == std::errc::connection_refused
                 || http->error_code() == std::errc::host_unreachable))
        return Kind::Refused;
    if (http && http->error_code() == std::errc::timed_out)
        return Kind::TimedOut;
    return Kind::Broken;
}

bool TransportFailure::IsTransient(Kind kind)
{
    return kind == Kind::Refused || kind == Kind::TimedOut || kind == Kind::Broken;
}

bool TransportFailure::IsTransientStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }

} // namespace kaduhoz
