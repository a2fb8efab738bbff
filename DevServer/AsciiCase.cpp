#include "AsciiCase.h"

#include <algorithm>

namespace kaduhoz {
namespace devserver {

char AsciiCase::Lower(char c)
{
    // Not std::tolower: its answer depends on the C locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiCase::Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = Lower(c);
    }
    return out;
}

bool AsciiCase::Equals(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace devserver
}  // namespace kaduhoz
