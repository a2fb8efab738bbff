#pragma once

// Parser for multipart/form-data bodies (RFC 7578 with the delimiter rules of
// RFC 2046). Parts are described by offsets into the caller's body, so a large
// upload is never copied: the body must outlive the parser's results.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

class MultiPartParser {
public:
    struct Part {
        std::string name;          // Content-Disposition name, UTF-8, header escapes decoded
        std::string fileName;      // Content-Disposition filename, UTF-8, header escapes decoded
        bool isFile = false;       // a filename parameter was present (even an empty one)
        std::string contentType;   // the part's Content-Type, "" if absent
        std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
        std::size_t offset = 0;    // first content byte within the body
        std::size_t size = 0;      // content length in bytes
    };

    // The boundary parameter of a multipart/form-data Content-Type, "" when the
    // type is another one or has no usable boundary.
    static std::string BoundaryFromContentType(std::string_view contentType);

    // Decodes the escapes browsers use inside quoted part header parameters:
    // "%22" to a double quote, "%0D" to CR and "%0A" to LF; nothing else.
    static std::string DecodeHeaderParameter(std::string_view text);

    // Parses the body; on failure returns false, Parts() is empty and Error()
    // says why. A closing delimiter without a CRLF after it is accepted.
    bool Parse(std::string_view body, const std::string& boundary);

    const std::vector<Part>& Parts() const { return m_parts; }
    const std::string& Error() const { return m_error; }

    // The content bytes of a part; a view into the body given to Parse.
    std::string_view Data(const Part& part) const { return m_body.substr(part.offset, part.size); }

private:
    bool Fail(std::string message);
    bool ParseHeaders(std::string_view block, Part& part);

    std::string_view m_body;     // not owned: the body of the last Parse
    std::vector<Part> m_parts;
    std::string m_error;
};

}  // namespace devserver
}  // namespace kaduhoz
