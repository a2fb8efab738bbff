/*
 * Fills and searches a map whose keys are lowercased names; Build and Find lower a name through
 * the same function, so a lookup matches in any ASCII case.
 */
#include "FormFieldTable.h"

#include "AsciiCase.h"

namespace kaduhoz {
namespace devserver {

bool FormFieldTable::Build(const Fields& fields, std::string* repeated)
{
    m_byName.clear();
    for (const auto& [name, value] : fields) {
        if (!m_byName.emplace(AsciiCase::Lower(name), value).second) {
            if (repeated) {
                *repeated = name;
            }
            // A failed build leaves the table empty, not half filled.
            m_byName.clear();
            return false;
        }
    }
    return true;
}

const std::string* FormFieldTable::Find(std::string_view name) const
{
    const auto found = m_byName.find(AsciiCase::Lower(name));
    return found == m_byName.end() ? nullptr : &found->second;
}

}  // namespace devserver
}  // namespace kaduhoz
