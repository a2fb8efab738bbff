#pragma once

#include "ProxyRule.h"

#include <KaduHozTransportExport.h>

#include <string>

namespace kaduhoz {

// Which proxy the exchanges of every leg go through, process-wide, read at
// every client the transport makes. Off by default: every request direct,
// the environment unread. UploadSettings forwards here.
class KADUHOZ_TRANSPORT_EXPORT ProxySettings
{
public:
    // "http://[user:password@]host:port" for every leg; empty: none. A text
    // that does not parse is refused with its reason (which never repeats
    // the text) and the earlier setting stays.
    static bool SetProxy(const std::string& url, std::string* reason = nullptr);
    static std::string Proxy();  // with its password: never log it
    // Hosts reached directly, as a no_proxy list (ProxyRule::NoProxyMatches);
    // with the environment read, it replaces the variables' list.
    static void SetNoProxy(const std::string& list);
    static std::string NoProxy();
    // Opt-in: without a proxy set, the environment's proxy variables decide,
    // as curl reads them (ProxyRule::FromEnvironment).
    static void SetFromEnvironment(bool on);
    static bool FromEnvironment();

    // The rule the settings make now.
    static ProxyRule Rule();

    static void Reset();

    ProxySettings() = delete;
};

} // namespace kaduhoz
