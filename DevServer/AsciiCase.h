#pragma once

// The emulator's one rule for names that ignore case (HTTP header names,
// form field names, header parameters): ASCII letters only, byte by byte,
// as the protocols define them. Bytes outside ASCII compare exactly.

#include <string>
#include <string_view>

namespace kaduhoz {
namespace devserver {

class AsciiCase {
public:
    static char Lower(char c);
    static std::string Lower(std::string_view text);
    static bool Equals(std::string_view a, std::string_view b);
};

}  // namespace devserver
}  // namespace kaduhoz
