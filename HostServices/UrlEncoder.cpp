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
    // The user info goes first, up to the last "@" before the path: a password
    // may hold "?", "#" or "@", which would otherwise end the authority early
    // and leave part of the password in what is shown. Cutting too much only
    // hides the host.
    QString bare = address;
    const int authority = bare.indexOf(QStringLiteral("://"));
    if (authority >= 0) {
        const int start = authority + 3;
        const int slash = bare.indexOf(QLatin1Char('/'), start);
        const int at = bare.lastIndexOf(QLatin1Char('@'), slash < 0 ? -1 : slash - 1);
        if (at >= start)
            bare.remove(start, at - start + 1);
    }
    const QUrl url(bare, QUrl::TolerantMode);
    if (url.isValid() && !url.host().isEmpty()) {
        QUrl::FormattingOptions options(QUrl::RemoveUserInfo);
        if (!keepQuery)
            options |= QUrl::RemoveQuery | QUrl::RemoveFragment;
        return url.toString(options);
    }
    // Not an address Qt can take apart: cut what would be query and user info.
    QString text = bare;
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
