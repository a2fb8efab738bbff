#pragma once

#include <KaduHozTransportExport.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kaduhoz {

// Which HTTP proxy, if any, a request to a URL goes through: one proxy given
// by the host, or the proxy variables of the environment read the way curl
// reads them. Pure: no network, no process state but the environment read
// through the function given.
class KADUHOZ_TRANSPORT_EXPORT ProxyRule
{
public:
    struct Proxy
    {
        std::string host;          // a name or an IP address (an IPv6 one without brackets)
        std::uint16_t port = 0;
        std::string user;          // percent-decoded; empty: no authentication
        std::string password;      // percent-decoded; never shown
        bool IsSet() const { return !host.empty(); }
        // "http://host:port", without credentials: what a client is given.
        std::string Address() const;
        // "http://user:***@host:port" for logs and messages.
        std::string Loggable() const;
        bool operator==(const Proxy& other) const;
    };

    // The outcome for one URL: direct (no proxy, no error), a proxy, or an
    // error when the setting that applies does not parse; the request must
    // then fail with it rather than go direct behind the user's back.
    struct Route
    {
        Proxy proxy;
        std::string error;  // never holds the password
    };

    // "http://[user:password@]host[:port][/]", or "host[:port]" taken as
    // http://, as curl does; the port defaults to 1080, curl's. Other schemes
    // (https://, socks5://) are refused. On failure, error says why without
    // repeating the text, which may hold a password.
    static bool Parse(const std::string& text, Proxy* proxy, std::string* error);

    // True when the no-proxy list names the host (and port) of the URL:
    // comma- or space-separated entries; "*" alone matches every host; a
    // name matches itself and its subdomains, with or without a leading dot
    // (".example.com" and "example.com" both match "example.com" and
    // "a.example.com", never "badexample.com"); an IP address or CIDR range
    // ("10.0.0.0/8", "[::1]") matches addresses only; an entry with a port
    // ("host:8080") matches that port alone. Case and a trailing dot are
    // ignored.
    static bool NoProxyMatches(const std::string& noProxy, const std::string& url);

    // Direct for every URL.
    ProxyRule() = default;
    // One proxy (text as Parse takes it; an error if it does not parse) for
    // every URL but those the no-proxy list names.
    static ProxyRule Fixed(const std::string& proxyUrl, const std::string& noProxy);
    // As curl: no_proxy (else NO_PROXY) first; then for http:// URLs
    // http_proxy, lower-case only (HTTP_PROXY can be set by a web server's
    // client in CGI); for https:// URLs https_proxy, else HTTPS_PROXY; then
    // all_proxy, else ALL_PROXY. An empty variable counts as unset. A
    // non-empty noProxyOverride replaces the variables' list.
    using Lookup = std::function<std::string(const char* name)>;
    static ProxyRule FromEnvironment(const Lookup& getenv, const std::string& noProxyOverride = std::string());
    static ProxyRule FromProcessEnvironment(const std::string& noProxyOverride = std::string());

    Route For(const std::string& url) const;
    bool IsDirect() const { return !m_fixed && !m_environment; }

private:
    bool m_fixed = false;
    bool m_environment = false;
    std::string m_fixedProxy;
    std::string m_noProxy;
    std::string m_httpProxy;    // the variables that apply, by scheme
    std::string m_httpsProxy;
    std::string m_allProxy;
    std::string m_httpName;     // their names, for an error
    std::string m_httpsName;
    std::string m_allName;
};

} // namespace kaduhoz
