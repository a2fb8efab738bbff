#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace kaduhoz {

// The host application's name and version, as the platform records them for
// every registered component. Until the host sets them they follow
// QCoreApplication's application name and version.
class KADUHOZ_HOST_EXPORT AppService
{
public:
    static AppService* Get();

    std::wstring GetProjectAppName() const;
    void SetProjectAppName(std::wstring name);

    // The product version with surrounding white space and a leading "v"
    // removed; `fallback` when no version is known.
    std::wstring GeFormattedProductVersion(std::wstring fallback) const;
    void SetProductVersion(std::wstring version);

private:
    AppService() = default;

    std::wstring m_projectAppName;
    std::wstring m_productVersion;
    bool m_hasProjectAppName = false;
    bool m_hasProductVersion = false;
};

} // namespace kaduhoz
