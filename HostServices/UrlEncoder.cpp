#include "UrlEncoder.h"

#include <QTextCodec>

namespace kaduhoz {

QString UrlEncoder::Encode(const QString& text, const QString& encoding)
{
    QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
    const QByteArray bytes = codec ? codec->fromUnicode(text) : text.toUtf8();
    // QByteArray::toPercentEncoding leaves exactly the unreserved set alone.
    return QString::fromLatin1(bytes.toPercentEncoding());
}

} // namespace kaduhoz
