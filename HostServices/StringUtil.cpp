#include "StringUtil.h"

#include <QString>

namespace tovi {

std::wstring StringUtil::ToWString(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
}

} // namespace tovi
