#pragma once

#include <KaduHozTransportExport.h>

#include <QString>
#include <QStringList>

class QSslCertificate;
struct ssl_ctx_st;

namespace kaduhoz {

// Whether a certificate is for the host a request names, by one rule on
// both HTTP stacks: a host that is an IP address matches only an iPAddress
// entry of the subjectAltName, a DNS name only its DNS entries, and the
// subject's common name is never used.
class KADUHOZ_TRANSPORT_EXPORT HostIdentity
{
public:
    // OpenSSL then checks the rule itself during each handshake of a context
    // made for `host` (cpprest's stack); a mismatch fails the chain check
    // with X509_V_ERR_HOSTNAME_MISMATCH or X509_V_ERR_IP_ADDRESS_MISMATCH.
    static void Require(ssl_ctx_st* context, const QString& host);

    // The same rule for a certificate Qt accepted by its own, laxer one.
    static bool Matches(const QSslCertificate& certificate, const QString& host);

    // The subjectAltName entries, for the words of a refusal.
    static QStringList NamesOf(const QSslCertificate& certificate);

    // "[::1]" -> "::1"; any other host as it is.
    static QString Bare(const QString& host);

    HostIdentity() = delete;
};

} // namespace kaduhoz
