#pragma once

#include <KaduHozHostServicesExport.h>

#include <cstdint>
#include <optional>
#include <string>

class QString;

namespace tovi {

class KADUHOZ_HOST_EXPORT StringUtil
{
public:
    // UTF-8 to wide text. Invalid bytes become U+FFFD; never fails.
    static std::wstring ToWString(const std::string& utf8);

    // The HTTP library's text type (its utility::string_t), spelled here so
    // that this header does not pull in that library and its U() macro.
#ifdef _WIN32
    using StringT = std::wstring;
#else
    using StringT = std::string;
#endif
    // Text for the HTTP library: UTF-8 where its text is narrow.
    static StringT ToStringT(const QString& text);

    // Decimal text of a JSON number that names something (an id): an integer
    // the JSON reader holds exactly keeps all its digits (a double loses them
    // beyond 2^53), any other number is written in fixed notation without
    // fraction digits. Pass the exact integer when the reader has one.
    static QString NumberText(std::optional<std::int64_t> exactSigned, std::optional<std::uint64_t> exactUnsigned,
                              double value);

    // True when the text holds a C0 control character (CR and LF among them)
    // or DEL: such a text must never become an HTTP header value, where it
    // could end the line and add headers of its own.
    static bool HasControlCharacter(const std::wstring& text);
};

} // namespace tovi
