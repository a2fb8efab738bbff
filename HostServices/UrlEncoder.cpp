#include "UrlEncoder.h"

#include <QRegularExpression>
#include <QTextCodec>
#include <QUrl>

namespace kaduhoz {

QString UrlEncoder::Encode(const QString& text, const QString& encoding)
{
    QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
    const QByteArray bytes = codec ? codec->fromUnicode(text) : text.toUtf8();
    // QByteArray::toPercentEncoding leaves exactly the unreserved set alone.
    return QString::fromLatin1(bytes.toPercentEncoding());
}

QString UrlEncoder::LoggableAddress(const QString& address, bool keepQuery)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (url.isValid() && !url.host().isEmpty()) {
        QUrl::FormattingOptions options(QUrl::RemoveUserInfo);
        if (!keepQuery)
            options |= QUrl::RemoveQuery | QUrl::RemoveFragment;
        return url.toString(options);
    }
    // Not an address Qt can take apart: cut what would be query and user info.
    QString text = address;
    if (!keepQuery) {
        const int query = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (query >= 0)
            text.truncate(query);
    }
    const int scheme = text.indexOf(QStringLiteral("://"));
    const int at = text.lastIndexOf(QLatin1Char('@'), text.indexOf(QLatin1Char('?')));
    if (scheme >= 0 && at > scheme)
        text.remove(scheme + 3, at - scheme - 2);
    return text;
}

} // namespace kaduhoz
