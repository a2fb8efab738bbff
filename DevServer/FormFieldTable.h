#pragma once

// The form fields of a storage POST (the parts before the file), looked up
// by name without regard to case, as S3 matches them. The policy check and
// the storage read the same table, so the field that was checked is the
// field that is used; a name given twice, in any case, is refused when the
// table is built, since either reading of it could be the wrong one.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

class FormFieldTable {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // False when a name repeats; `repeated` then holds it as the second one was sent.
    bool Build(const Fields& fields, std::string* repeated);

    const std::string* Find(std::string_view name) const;  // nullptr when absent

    // Every field, by lowercase name.
    const std::map<std::string, std::string>& ByName() const { return m_byName; }

private:
    std::map<std::string, std::string> m_byName;
};

}  // namespace devserver
}  // namespace kaduhoz
