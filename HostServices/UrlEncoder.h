#pragma once

#include <KaduHozHostServicesExport.h>

#include <QString>

namespace kaduhoz {

class KADUHOZ_HOST_EXPORT UrlEncoder
{
public:
    // Percent-encodes the text for a URL query value: the text is encoded
    // with the named encoding ("utf-8", "gbk", ...), then every byte outside
    // A-Z a-z 0-9 - _ . ~ becomes %XX with upper-case hex digits. An encoding
    // name Qt does not know falls back to UTF-8.
    static QString Encode(const QString& text, const QString& encoding);
};

} // namespace kaduhoz
