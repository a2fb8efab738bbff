#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>

#include <string>

class QNetworkRequest;

namespace kaduhoz {

// The header lines of a GET or POST as Qt's HTTP stack wrote them for a
// request, so that moving the Qt leg onto the transport's own client leaves
// the bytes on the wire as they were: Host first, the request's own headers
// in their order, then the Content-Length of a POST and the fields Qt adds
// where the request has none (Connection, Accept-Encoding, Accept-Language,
// User-Agent). Internal to the transport.
class QtRequestHead
{
public:
    struct Head
    {
        std::string target;  // path and query, encoded as Qt sent them
        std::string lines;   // each ending in CRLF, no blank line
        bool decodes = false;  // Accept-Encoding was added: the answer is decoded
        // A header whose name or value holds a CR, LF or NUL, which would
        // end its line and start others: the request is not to be sent.
        QByteArray unsendable;
    };

    // `throughHttpProxy`: a plain request handed to a proxy, which takes
    // Proxy-Connection in place of Connection.
    static Head Of(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, qint64 bodySize,
                   bool throughHttpProxy);
    // Qt's Accept-Language for the system's locale.
    static QByteArray AcceptLanguage();

    QtRequestHead() = delete;
};

} // namespace kaduhoz
