#include "TransportFailure.h"

#include "TlsHandshakeNote.h"

#include <cpprest/http_msg.h>

#include <cerrno>
#include <system_error>

namespace kaduhoz {

namespace {

// The HTTP library hands on the value of the error it met and drops its
// category; in the context of a resolve, 2 is the resolver's TRY_AGAIN
// (EAI_AGAIN, SERVFAIL), 1 its HOST_NOT_FOUND.
constexpr int kResolverTryAgain = 2;
// OpenSSL's packed error codes are far above any errno value.
constexpr int kLargestSystemCode = 4095;

bool IsResolve(const QString& what)
{
    return what.contains(QLatin1String("Error resolving address")) || what.contains(QLatin1String("Failed to resolve"));
}

// What the error's code says, when it says anything.
std::optional<TransportFailure::Kind> ByCode(const web::http::http_exception& http, const QString& what)
{
    const std::error_code code = http.error_code();
    const int value = code.value();
    if (IsResolve(what))
        return value == kResolverTryAgain ? TransportFailure::Kind::Broken : TransportFailure::Kind::Unresolved;
    // The HTTP library reports a refused connect as "host unreachable".
    if (code == std::errc::connection_refused || code == std::errc::host_unreachable)
        return TransportFailure::Kind::Refused;
    if (code == std::errc::timed_out)
        return TransportFailure::Kind::TimedOut;
    if (code == std::errc::connection_reset || code == std::errc::connection_aborted || code == std::errc::broken_pipe
        || code == std::errc::not_connected || code == std::errc::network_reset)
        return TransportFailure::Kind::Broken;
    return std::nullopt;
}

} // namespace

TransportFailure::Kind TransportFailure::Classify(const std::exception& error, const TlsHandshakeNote::Failure& tls)
{
    using TlsKind = TlsHandshakeNote::Failure::Kind;
    // A refused certificate and a scheme that does not fit the server meet
    // the same refusal on every try.
    if (tls.kind == TlsKind::Certificate || tls.kind == TlsKind::SpeaksTls || tls.kind == TlsKind::NoTls
        || !tls.detail.isEmpty())
        return Kind::Tls;
    const QString what = QString::fromUtf8(error.what());
    // A proxy that refuses the tunnel (wrong or missing credentials, a
    // forbidden port) refuses it again; a proxy setting that does not parse
    // stays so.
    if (what.contains(QLatin1String("response from proxy, received: 4")) || what.startsWith(QLatin1String("proxy from ")))
        return Kind::ProxyRefused;
    const auto* http = dynamic_cast<const web::http::http_exception*>(&error);
    if (http) {
        if (const std::optional<Kind> kind = ByCode(*http, what))
            return *kind;  // a handshake that stalled or was reset included
    }
    // Both sides speak TLS and the handshake failed: an OpenSSL error (no
    // common protocol or cipher) fails again; a closed connection need not.
    const bool handshake = tls.kind == TlsKind::Handshake || what.contains(QLatin1String("handshake"), Qt::CaseInsensitive);
    if (handshake) {
        const int value = http ? http->error_code().value() : 0;
        return value > 0 && value <= kLargestSystemCode ? Kind::Broken : Kind::Tls;
    }
    return Kind::Broken;
}

TransportFailure::Kind TransportFailure::Classify(const std::exception& error, const QString& tlsDetail)
{
    TlsHandshakeNote::Failure tls;
    tls.detail = tlsDetail;
    return Classify(error, tls);
}

bool TransportFailure::IsTransient(Kind kind)
{
    return kind == Kind::Refused || kind == Kind::TimedOut || kind == Kind::Broken;
}

bool TransportFailure::IsTransientStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }

} // namespace kaduhoz
