#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace tovi {

class KADUHOZ_HOST_EXPORT StringUtil
{
public:
    // UTF-8 to wide text. Invalid bytes become U+FFFD; never fails.
    static std::wstring ToWString(const std::string& utf8);
};

} // namespace tovi
