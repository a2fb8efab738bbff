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

    // The address as it may appear in a log: without user name and password
    // and, unless keepQuery, without query and fragment, which may carry
    // credentials too. Text that is no URL is cut the same way.
    static QString LoggableAddress(const QString& address, bool keepQuery);
};

} // namespace kaduhoz
