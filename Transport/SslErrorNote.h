#pragma once

// Why Qt refused a reply's TLS peer. Qt's own error text for it is no more
// than "SSL handshake failed"; the reasons come one by one through the
// reply's sslErrors signal and are kept on the reply, in a person's words.
// A reply that failed without one may have met a scheme that does not fit
// its server (http:// to TLS, https:// to plain); a short probe tells. Internal:
// exported for the libraries above the transport, its header not installed.

#include <KaduHozTransportExport.h>

#include <QString>

class QNetworkReply;

namespace kaduhoz {

class KADUHOZ_TRANSPORT_EXPORT SslErrorNote
{
public:
    // Keeps the texts of the reply's SSL errors on it. Ignores none of them:
    // the request still fails as before.
    static void Watch(QNetworkReply* reply);
    // Keeps one more refusal, worded already, on the reply.
    static void Note(QNetworkReply& reply, const QString& text);
    // The stack that carried the reply has judged TLS already (and noted
    // any refusal): DetailOf gives the noted texts only and probes nothing.
    static void Judged(QNetworkReply& reply);
    // " (text; text)" to append to the reply's error text; empty when TLS is
    // not to blame.
    static QString DetailOf(const QNetworkReply& reply);

    SslErrorNote() = delete;
};

} // namespace kaduhoz
