#pragma once

#include <KaduHozHostServicesExport.h>

#include <QByteArray>

#include <string>

namespace kaduhoz {

class KADUHOZ_HOST_EXPORT CipherUtils
{
public:
    // MD5 of the bytes as 32 lower-case hexadecimal digits.
    static std::wstring GetBytesMd5(const QByteArray& bytes);
};

} // namespace kaduhoz
