#include "SslErrorNote.h"

#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QStringList>
#include <QVariant>

namespace kaduhoz {

namespace {

const char* const kProperty = "kaduhozSslErrors";

} // namespace

void SslErrorNote::Watch(QNetworkReply* reply)
{
    if (reply == nullptr)
        return;
    // The reply is the context: the connection goes with it.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        QStringList texts = reply->property(kProperty).toStringList();
        for (const QSslError& error : errors)
        {
            // Qt's texts name the check that failed, never the address.
            const QString text = error.errorString();
            if (!texts.contains(text))
                texts << text;
        }
        reply->setProperty(kProperty, texts);
    });
}

QString SslErrorNote::DetailOf(const QNetworkReply& reply)
{
    const QStringList texts = reply.property(kProperty).toStringList();
    return texts.isEmpty() ? QString() : QStringLiteral(" (") + texts.join(QStringLiteral("; ")) + QLatin1Char(')');
}

} // namespace kaduhoz
