#include "SslErrorNote.h"

#include "HostIdentity.h"
#include "TlsHandshakeNote.h"

#include <QList>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>
#include <QVariant>

namespace kaduhoz {

namespace {

const char* const kProperty = "kaduhozSslErrors";
const char* const kJudged = "kaduhozTlsJudged";

// The refused check in a person's words.
QString WordsOf(const QSslError& error, const QString& host)
{
    switch (error.error())
    {
    case QSslError::HostNameMismatch:
        return TlsHandshakeNote::CertificateForOtherName(HostIdentity::NamesOf(error.certificate()), host);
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
        for (const QSslError& error : errors)
            Note(*reply, WordsOf(error, HostIdentity::Bare(reply->url().host())));
    });
}

void SslErrorNote::Note(QNetworkReply& reply, const QString& text)
{
    QStringList texts = reply.property(kProperty).toStringList();
    if (!texts.contains(text))
        texts << text;
    reply.setProperty(kProperty, texts);
}

void SslErrorNote::Judged(QNetworkReply& reply)
{
    reply.setProperty(kJudged, true);
}

QString SslErrorNote::DetailOf(const QNetworkReply& reply)
{
    const QStringList texts = reply.property(kProperty).toStringList();
    if (!texts.isEmpty())
        return QStringLiteral(" (") + texts.join(QStringLiteral("; ")) + QLatin1Char(')');
    if (reply.property(kJudged).toBool())
        return QString();
    // No certificate was refused: a handshake that failed all the same, or a
    // plain exchange that broke at once, may be a scheme that does not fit.
    TlsHandshakeNote::Failure failure;
    switch (reply.error())
    {
    case QNetworkReply::SslHandshakeFailedError:
        failure = TlsHandshakeNote::ProbeFailure(reply.url().toString(), true);
        break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError:  // closed before the answer; the transport does not send twice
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
