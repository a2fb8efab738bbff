#include "ProxySettings.h"

#include <mutex>

namespace kaduhoz {

namespace {

std::mutex g_mutex;  // guards the three below
std::string g_proxy;
std::string g_noProxy;
bool g_fromEnvironment = false;

} // namespace

bool ProxySettings::SetProxy(const std::string& url, std::string* reason)
{
    if (!url.empty() && !ProxyRule::Parse(url, nullptr, reason))
        return false;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_proxy = url;
    return true;
}

std::string ProxySettings::Proxy()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_proxy;
}

void ProxySettings::SetNoProxy(const std::string& list)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_noProxy = list;
}

std::string ProxySettings::NoProxy()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_noProxy;
}

void ProxySettings::SetFromEnvironment(bool on)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fromEnvironment = on;
}

bool ProxySettings::FromEnvironment()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_fromEnvironment;
}

ProxyRule ProxySettings::Rule()
{
    std::string proxy, noProxy;
    bool fromEnvironment = false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        proxy = g_proxy;
        noProxy = g_noProxy;
        fromEnvironment = g_fromEnvironment;
    }
    if (!proxy.empty())
        return ProxyRule::Fixed(proxy, noProxy);
    if (fromEnvironment)
        return ProxyRule::FromProcessEnvironment(noProxy);
    return ProxyRule();
}

void ProxySettings::Reset()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_proxy.clear();
    g_noProxy.clear();
    g_fromEnvironment = false;
}

} // namespace kaduhoz
