#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace kaduhoz {

// Constants of the host's component model.
class KADUHOZ_HOST_EXPORT IComponent
{
public:
    // Suffix of component files, sent with every registered component.
    static const std::wstring FileSuffix;
};

} // namespace kaduhoz
