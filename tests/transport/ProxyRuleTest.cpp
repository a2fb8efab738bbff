// The proxy a request goes through, decided from a setting or from the
// environment as curl reads it.

#include <Transport/ProxyRule.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using kaduhoz::ProxyRule;

namespace {

ProxyRule::Proxy Parsed(const std::string& text)
{
    ProxyRule::Proxy proxy;
    std::string error;
    EXPECT_TRUE(ProxyRule::Parse(text, &proxy, &error)) << text << ": " << error;
    return proxy;
}

TEST(ProxyRuleTest, ParsesProxyAddresses)
{
    struct Case { const char* text; const char* host; int port; const char* user; const char* password; };
    const Case cases[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, "", ""},
        {"http://proxy.example:3128/", "proxy.example", 3128, "", ""},
        {"proxy.example:8080", "proxy.example", 8080, "", ""},     // no scheme: http
        {"http://proxy.example", "proxy.example", 1080, "", ""},   // no port: curl's 1080
        {"HTTP://Proxy.Example:1", "proxy.example", 1, "", ""},
        {"http://127.0.0.1:3128", "127.0.0.1", 3128, "", ""},
        {"http://[::1]:3128", "::1", 3128, "", ""},
        {"http://ann:s3cret@proxy:3128", "proxy", 3128, "ann", "s3cret"},
        {"http://ann%40corp:p%3Aw%40d@proxy:3128", "proxy", 3128, "ann@corp", "p:w@d"},  // percent-decoded
        {"  http://proxy:3128  ", "proxy", 3128, "", ""},
    };
    for (const Case& c : cases) {
        const ProxyRule::Proxy proxy = Parsed(c.text);
        EXPECT_EQ(proxy.host, c.host) << c.text;
        EXPECT_EQ(proxy.port, c.port) << c.text;
        EXPECT_EQ(proxy.user, c.user) << c.text;
        EXPECT_EQ(proxy.password, c.password) << c.text;
    }
}

TEST(ProxyRuleTest, RefusesWhatIsNoHttpProxyWithoutRepeatingIt)
{
    const char* const cases[] = {
        "", "   ", "https://proxy:3128", "socks5://proxy:1080", "http://:3128", "http://proxy:99999",
        "http://proxy:3128/path", "http://proxy:3128/?q", "http://u:hunter2@proxy:port",
    };
    for (const char* text : cases) {
        ProxyRule::Proxy proxy;
        std::string error;
        EXPECT_FALSE(ProxyRule::Parse(text, &proxy, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(ProxyRuleTest, LoggableFormHasNoPassword)
{
    EXPECT_EQ(Parsed("http://ann:s3cret@proxy:3128").Loggable(), "http://ann:***@proxy:3128");
    EXPECT_EQ(Parsed("http://ann:s3cret@proxy:3128").Address(), "http://proxy:3128");
    EXPECT_EQ(Parsed("http://proxy:3128").Loggable(), "http://proxy:3128");
    EXPECT_EQ(Parsed("http://[::1]:3128").Address(), "http://[::1]:3128");
}

TEST(ProxyRuleTest, NoProxyListsMatchAsCurlDoes)
{
    struct Case { const char* list; const char* url; bool direct; };
    const Case cases[] = {
        {"", "http://example.com/", false},
        {"*", "https://anything.test/", true},
        {" * ", "http://10.1.2.3/", true},
        {"example.com", "http://example.com/", true},
        {"example.com", "http://www.example.com/", true},      // subdomain
        {"example.com", "http://badexample.com/", false},     // not a suffix at a dot
        {".example.com", "http://example.com/", true},         // leading dot ignored
        {".example.com", "http://a.b.example.com/", true},
        {"example.com.", "http://www.example.com./", true},    // trailing dots ignored
        {"EXAMPLE.com", "http://Www.Example.COM/", true},      // case ignored
        {"other.test, example.com", "http://example.com/", true},
        {"other.test example.com", "http://example.com/", true},  // spaces separate too
        {"other.test,,example.org", "http://example.com/", false},
        {"com.example", "http://example.com/", false},
        {"localhost", "http://localhost:8080/x", true},        // any port without one named
        {"example.com:8080", "http://example.com:8080/", true},
        {"example.com:8080", "http://example.com:8081/", false},
        {"example.com:443", "https://example.com/", true},     // the scheme's default port
        {"127.0.0.1", "http://127.0.0.1:9000/", true},
        {"127.0.0.1", "http://127.0.0.2/", false},
        {"127.0.0.0/8", "http://127.9.9.9/", true},            // CIDR range
        {"10.0.0.0/8", "http://11.0.0.1/", false},
        {"127.0.0.1", "http://localhost/", false},             // names and addresses never mix
        {"localhost", "http://127.0.0.1/", false},
        {"::1", "http://[::1]:80/", true},
        {"[::1]", "http://[::1]/", true},
        {"[::1]:8080", "http://[::1]:8080/", true},
        {"[::1]:8080", "http://[::1]:8081/", false},
        {"fd00::/8", "http://[fd12::5]/", true},
        {"fd00::/8", "http://[fe80::1]/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProxyRule::NoProxyMatches(c.list, c.url), c.direct) << "'" << c.list << "' vs " << c.url;
}

TEST(ProxyRuleTest, EnvironmentIsReadAsCurlReadsIt)
{
    using Env = std::map<std::string, std::string>;
    struct Case { const char* what; Env env; const char* url; const char* proxyHost; };
    const Case cases[] = {
        {"nothing set: direct", {}, "https://s.test/", ""},
        {"https_proxy for https", {{"https_proxy", "hs:1"}, {"http_proxy", "h:1"}}, "https://s.test/", "hs"},
        {"http_proxy for http", {{"https_proxy", "hs:1"}, {"http_proxy", "h:1"}}, "http://s.test/", "h"},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "HS:1"}}, "https://s.test/", "hs"},
        {"lower case first", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}}, "https://s.test/", "low"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "cgi:1"}}, "http://s.test/", ""},
        {"HTTP_PROXY leaves all_proxy", {{"HTTP_PROXY", "cgi:1"}, {"all_proxy", "all:1"}}, "http://s.test/", "all"},
        {"all_proxy for either", {{"all_proxy", "all:1"}}, "https://s.test/", "all"},
        {"ALL_PROXY for either", {{"ALL_PROXY", "ALL:1"}}, "http://s.test/", "all"},
        {"all_proxy before ALL_PROXY", {{"all_proxy", "a:1"}, {"ALL_PROXY", "b:1"}}, "http://s.test/", "a"},
        {"scheme before all_proxy", {{"all_proxy", "all:1"}, {"https_proxy", "hs:1"}}, "https://s.test/", "hs"},
        {"https_proxy is not for http", {{"https_proxy", "hs:1"}}, "http://s.test/", ""},
        {"empty counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:1"}}, "https://s.test/", "up"},
        {"no_proxy goes direct", {{"https_proxy", "hs:1"}, {"no_proxy", "s.test"}}, "https://s.test/", ""},
        {"NO_PROXY goes direct", {{"https_proxy", "hs:1"}, {"NO_PROXY", "s.test"}}, "https://a.s.test/", ""},
        {"no_proxy before NO_PROXY",
         {{"https_proxy", "hs:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "s.test"}}, "https://s.test/", "hs"},
        {"no_proxy elsewhere", {{"https_proxy", "hs:1"}, {"no_proxy", "other.test"}}, "https://s.test/", "hs"},
        {"no_proxy star", {{"all_proxy", "a:1"}, {"no_proxy", "*"}}, "https://s.test/", ""},
    };
    for (const Case& c : cases) {
        const ProxyRule rule = ProxyRule::FromEnvironment([&c](const char* name) {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        });
        const ProxyRule::Route route = rule.For(c.url);
        EXPECT_TRUE(route.error.empty()) << c.what << ": " << route.error;
        EXPECT_EQ(route.proxy.host, c.proxyHost) << c.what;
    }
}

TEST(ProxyRuleTest, ASettingOverridesTheListAndABadValueIsAnErrorNotDirect)
{
    const auto env = [](const char* name) {
        const std::string n = name;
        return n == "https_proxy" ? std::string("http://u:hunter2@proxy:port") : n == "no_proxy" ? "s.test" : "";
    };
    // The variable does not parse: the request fails with a reason that
    // names the variable, never its password, where it would go direct.
    const ProxyRule::Route bad = ProxyRule::FromEnvironment(env, "other.test").For("https://s.test/");
    EXPECT_FALSE(bad.proxy.IsSet());
    EXPECT_NE(bad.error.find("https_proxy"), std::string::npos) << bad.error;
    EXPECT_EQ(bad.error.find("hunter2"), std::string::npos) << bad.error;
    // The variables' own list still applies without an override.
    EXPECT_TRUE(ProxyRule::FromEnvironment(env).For("https://s.test/").error.empty());

    const ProxyRule fixed = ProxyRule::Fixed("http://ann:pw@proxy:3128", "direct.test");
    EXPECT_EQ(fixed.For("http://s.test/").proxy, Parsed("http://ann:pw@proxy:3128"));
    EXPECT_EQ(fixed.For("https://s.test/").proxy, Parsed("http://ann:pw@proxy:3128"));
    EXPECT_FALSE(fixed.For("https://a.direct.test/").proxy.IsSet());
    EXPECT_TRUE(ProxyRule().IsDirect());
    EXPECT_FALSE(ProxyRule().For("https://s.test/").proxy.IsSet());
}

} // namespace
