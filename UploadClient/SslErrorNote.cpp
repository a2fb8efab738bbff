/*
 * Records why Qt refused a server certificate and turns that into a bracketed suffix for an error
 * message. Watch() has to be called before the handshake, because it gathers the reasons as the
 * sslErrors signal arrives. They are kept on the reply itself, where DetailOf() finds them later;
 * if there are none, certain network errors lead to a probe instead.
 */
#include "SslErrorNote.h"

#include <HostServices/TlsHandshakeNote.h>

#include <QList>
#include <QMultiMap>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>
#include <QVariant>

namespace kaduhoz {

namespace {

const char* const kProperty = "kaduhozSslErrors";

// At most eight alternative names are taken, so a certificate with hundreds of them cannot flood
// the message. The common name serves only when there are none.
QStringList NamesOf(const QSslCertificate& certificate)
{
    QStringList names;
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> entries = certificate.subjectAlternativeNames();
    for (auto entry = entries.cbegin(); entry != entries.cend() && names.size() < 8; ++entry)
        names << entry.value();
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names;
}

// The refused check in a person's words.
QString WordsOf(const QSslError& error, const QString& host)
{
    switch (error.error())
    {
    case QSslError::HostNameMismatch:
        return TlsHandshakeNote::CertificateForOtherName(NamesOf(error.certificate()), host);
    // These codes all mean that no trusted CA vouches for the chain, so they share one text. A
    // single broken chain is often reported under several of them, and Watch() then stores the
    // text once.
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
        return TlsHandshakeNote::UntrustedIssuer();
    default:
        return QStringLiteral("certificate refused: ") + error.errorString();
    }
}

} // namespace

void SslErrorNote::Watch(QNetworkReply* reply)
{
    if (reply == nullptr)
        return;
    // The reply is the context: the connection goes with it.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        // Texts already stored are read back first, so a further emission adds to them instead of
        // replacing them.
        QStringList texts = reply->property(kProperty).toStringList();
        for (const QSslError& error : errors)
        {
            const QString text = WordsOf(error, reply->url().host());
            if (!texts.contains(text))
                texts << text;
        }
        reply->setProperty(kProperty, texts);
    });
}

QString SslErrorNote::DetailOf(const QNetworkReply& reply)
{
    const QStringList texts = reply.property(kProperty).toStringList();
    // The leading space lets the caller append the result directly: two reasons a and b give " (a;
    // b)".
    if (!texts.isEmpty())
        return QStringLiteral(" (") + texts.join(QStringLiteral("; ")) + QLatin1Char(')');
    // No certificate was refused: a handshake that failed all the same, or a
    // plain exchange that broke at once, may be a scheme that does not fit.
    TlsHandshakeNote::Failure failure;
    switch (reply.error())
    {
    case QNetworkReply::SslHandshakeFailedError:
        failure = TlsHandshakeNote::ProbeFailure(reply.url().toString(), true);
        break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownServerError:
        failure = TlsHandshakeNote::ProbeFailure(reply.url().toString(), false);
        break;
    default:
        break;
    }
    return failure ? QStringLiteral(" (") + failure.text + QLatin1Char(')') : QString();
}

} // namespace kaduhoz
