#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace kaduhoz {

// Addresses of the services the host talks to. Both start from the
// environment variables KADUHOZ_PLATFORM_URL and KADUHOZ_STORE_URL when they
// are set, and are otherwise empty until the host sets them.
class KADUHOZ_HOST_EXPORT EnvService
{
public:
    // The platform server's base address; request paths are appended to it.
    static std::wstring GetRybStructureEndPoint();
    static void SetRybStructureEndPoint(std::wstring endPoint);

    // The store service's base address (object lookup and upload policies).
    static std::wstring GetStoreServiceEndPoint();
    static void SetStoreServiceEndPoint(std::wstring endPoint);
};

} // namespace kaduhoz
