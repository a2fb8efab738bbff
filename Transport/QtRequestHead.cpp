#include "QtRequestHead.h"

#include <QHostAddress>
#include <QLocale>
#include <QNetworkRequest>
#include <QUrl>

#include <utility>
#include <vector>

namespace kaduhoz {

namespace {

using Fields = std::vector<std::pair<QByteArray, QByteArray>>;

bool Has(const Fields& fields, const char* name)
{
    for (const auto& field : fields)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool Breaks(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

QByteArray HostField(const QUrl& url)
{
    const QString host = url.host();
    QByteArray field;
    QHostAddress address;
    if (address.setAddress(host))
        field = address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host.toLatin1() + ']' : host.toLatin1();
    else
        field = QUrl::toAce(host);
    // Only a port the address spells out, the default one too.
    if (url.port() != -1)
        field += ':' + QByteArray::number(url.port());
    return field;
}

} // namespace

QByteArray QtRequestHead::AcceptLanguage()
{
    const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (locale == QLatin1String("C"))
        return "en,*";
    if (locale.startsWith(QLatin1String("en-")))
        return (locale + QLatin1String(",*")).toLatin1();
    return (locale + QLatin1String(",en,*")).toLatin1();
}

QtRequestHead::Head QtRequestHead::Of(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                                      qint64 bodySize, bool throughHttpProxy)
{
    Head head;
    QUrl url = request.url();
    QUrl::FormattingOptions format = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded;
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    head.target = url.toEncoded(format).toStdString();

    Fields fields;
    for (const QByteArray& name : request.rawHeaderList())
        fields.emplace_back(name, request.rawHeader(name));
    const bool post = operation == QNetworkAccessManager::PostOperation;
    // Qt's default type of a POST's body comes last.
    const bool typeless = post && !Has(fields, "Content-Type") && bodySize > 0;
    if (post && !Has(fields, "Content-Length"))
        fields.emplace_back("Content-Length", QByteArray::number(bodySize));
    const char* connection = throughHttpProxy ? "Proxy-Connection" : "Connection";
    if (!Has(fields, connection))
        fields.emplace_back(connection, "Keep-Alive");
    if (!Has(fields, "Accept-Encoding")) {
        fields.emplace_back("Accept-Encoding", "gzip, deflate");
        head.decodes = true;
    }
    if (!Has(fields, "Accept-Language"))
        fields.emplace_back("Accept-Language", AcceptLanguage());
    if (!Has(fields, "User-Agent"))
        fields.emplace_back("User-Agent", "Mozilla/5.0");
    if (!Has(fields, "Host"))
        fields.insert(fields.begin(), {"Host", HostField(request.url())});
    if (typeless)
        fields.emplace_back("Content-Type", "application/x-www-form-urlencoded");

    for (const auto& [name, value] : fields) {
        if (head.unsendable.isEmpty() && (Breaks(name) || Breaks(value)))
            head.unsendable = Breaks(name) ? QByteArray("?") : name;
        head.lines += name.toStdString() + ": " + value.toStdString() + "\r\n";
    }
    return head;
}

} // namespace kaduhoz
