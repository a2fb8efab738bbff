#include "ProxyRule.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <QRegularExpression>
#include <QStringList>

namespace kaduhoz {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;

std::string HostForUrl(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

struct Target
{
    QString scheme;
    QString host;  // lower case, no trailing dot, no brackets
    int port = -1;
};

Target TargetOf(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    Target target;
    target.scheme = parsed.scheme().toLower();
    target.host = parsed.host().toLower();
    while (target.host.endsWith('.'))
        target.host.chop(1);
    target.port = parsed.port(target.scheme == QLatin1String("https") ? 443 : 80);
    return target;
}

// One entry of a no-proxy list against the target.
bool EntryMatches(QString entry, const Target& target)
{
    entry = entry.toLower();
    if (entry == QLatin1String("*"))
        return true;

    // An optional port: "host:8080", "[::1]:8080"; a bare IPv6 address has
    // more than one colon and no port.
    int port = -1;
    if (entry.startsWith('[')) {
        const int close = entry.indexOf(']');
        if (close < 0)
            return false;
        const QString rest = entry.mid(close + 1);
        if (rest.startsWith(':')) {
            bool ok = false;
            port = rest.mid(1).toInt(&ok);
            if (!ok)
                return false;
        } else if (!rest.isEmpty() && !rest.startsWith('/')) {
            return false;
        }
        entry = entry.mid(1, close - 1) + (rest.startsWith('/') ? rest : QString());
    } else if (entry.count(':') == 1) {
        bool ok = false;
        port = entry.mid(entry.indexOf(':') + 1).toInt(&ok);
        if (!ok)
            return false;
        entry.truncate(entry.indexOf(':'));
    }
    if (port >= 0 && port != target.port)
        return false;

    QHostAddress address;
    const bool targetIsAddress = address.setAddress(target.host);
    if (targetIsAddress) {
        // Addresses match addresses and ranges only, never names.
        const int slash = entry.indexOf('/');
        if (slash >= 0) {
            bool ok = false;
            const int bits = entry.mid(slash + 1).toInt(&ok);
            QHostAddress network;
            if (!ok || !network.setAddress(entry.left(slash)))
                return false;
            return address.isInSubnet(network, bits);
        }
        QHostAddress single;
        return single.setAddress(entry) && single.isEqual(address);
    }

    while (entry.endsWith('.'))
        entry.chop(1);
    if (entry.startsWith('.'))
        entry.remove(0, 1);
    if (entry.isEmpty())
        return false;
    return target.host == entry || target.host.endsWith('.' + entry);
}

} // namespace

std::string ProxyRule::Proxy::Address() const
{
    return "http://" + HostForUrl(host) + ":" + std::to_string(port);
}

std::string ProxyRule::Proxy::Loggable() const
{
    const std::string credentials = user.empty() && password.empty() ? std::string() : user + ":***@";
    return "http://" + credentials + HostForUrl(host) + ":" + std::to_string(port);
}

bool ProxyRule::Proxy::operator==(const Proxy& other) const
{
    return host == other.host && port == other.port && user == other.user && password == other.password;
}

bool ProxyRule::Parse(const std::string& text, Proxy* proxy, std::string* error)
{
    const auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    QString value = QString::fromStdString(text).trimmed();
    if (value.isEmpty())
        return fail("no proxy address");
    if (!value.contains(QLatin1String("://")))
        value.prepend(QLatin1String("http://"));
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid())
        return fail("not a valid proxy address");
    if (url.scheme().toLower() != QLatin1String("http"))
        return fail("only http:// proxies are supported");
    if (url.host().isEmpty())
        return fail("the proxy address has no host");
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return fail("a proxy address has no path");
    if (url.hasQuery() || url.hasFragment())
        return fail("a proxy address has no query or fragment");
    const int port = url.port(kDefaultProxyPort);
    if (port <= 0 || port > 65535)
        return fail("the proxy port is out of range");

    Proxy parsed;
    parsed.host = url.host().toStdString();
    parsed.port = static_cast<std::uint16_t>(port);
    parsed.user = url.userName(QUrl::FullyDecoded).toStdString();
    parsed.password = url.password(QUrl::FullyDecoded).toStdString();
    if (proxy)
        *proxy = parsed;
    return true;
}

bool ProxyRule::NoProxyMatches(const std::string& noProxy, const std::string& url)
{
    const QString list = QString::fromStdString(noProxy).trimmed();
    if (list.isEmpty())
        return false;
    const Target target = TargetOf(url);
    if (target.host.isEmpty())
        return false;
    const QStringList entries = list.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        if (EntryMatches(entry, target))
            return true;
    }
    return false;
}

ProxyRule ProxyRule::Fixed(const std::string& proxyUrl, const std::string& noProxy)
{
    ProxyRule rule;
    rule.m_fixed = true;
    rule.m_fixedProxy = proxyUrl;
    rule.m_noProxy = noProxy;
    return rule;
}

ProxyRule ProxyRule::FromEnvironment(const Lookup& getenv, const std::string& noProxyOverride)
{
    // The first of the names whose value is not empty.
    const auto first = [&getenv](std::initializer_list<const char*> names, std::string* which) {
        for (const char* name : names) {
            std::string value = getenv(name);
            if (!value.empty()) {
                if (which)
                    *which = name;
                return value;
            }
        }
        return std::string();
    };
    ProxyRule rule;
    rule.m_environment = true;
    rule.m_noProxy = noProxyOverride.empty() ? first({"no_proxy", "NO_PROXY"}, nullptr) : noProxyOverride;
    rule.m_httpProxy = first({"http_proxy"}, &rule.m_httpName);
    rule.m_httpsProxy = first({"https_proxy", "HTTPS_PROXY"}, &rule.m_httpsName);
    rule.m_allProxy = first({"all_proxy", "ALL_PROXY"}, &rule.m_allName);
    return rule;
}

ProxyRule ProxyRule::FromProcessEnvironment(const std::string& noProxyOverride)
{
    return FromEnvironment([](const char* name) { return qEnvironmentVariable(name).toStdString(); },
                           noProxyOverride);
}

ProxyRule::Route ProxyRule::For(const std::string& url) const
{
    Route route;
    if (IsDirect() || NoProxyMatches(m_noProxy, url))
        return route;

    std::string text = m_fixedProxy;
    std::string source = "the proxy setting";
    if (m_environment) {
        const QString scheme = TargetOf(url).scheme;
        if (scheme == QLatin1String("https") && !m_httpsProxy.empty()) {
            text = m_httpsProxy;
            source = m_httpsName;
        } else if (scheme == QLatin1String("http") && !m_httpProxy.empty()) {
            text = m_httpProxy;
            source = m_httpName;
        } else if (!m_allProxy.empty()) {
            text = m_allProxy;
            source = m_allName;
        } else {
            return route;  // no variable for this scheme: direct
        }
    }
    std::string why;
    if (!Parse(text, &route.proxy, &why))
        route.error = "proxy from " + source + ": " + why;
    return route;
}

} // namespace kaduhoz
