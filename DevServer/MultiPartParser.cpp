#include "MultiPartParser.h"

#include <cctype>

namespace kaduhoz {
namespace devserver {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// A header block larger than this is not a form part but a stray body.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

bool IsLinearSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsLinearSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsLinearSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && Lower(a) == Lower(b);
}

// Header parameters "; a=b; c=\"d\"" after a leading value. Quoted values end
// at the next double quote: the form builders of browsers and of the library
// escape quotes as %22 and never use backslash escapes, so a backslash (as in
// a Windows path) stays literal.
bool ParseParameters(std::string_view text, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& error)
{
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (IsLinearSpace(text[i]) || text[i] == ';')) {
            ++i;
        }
        if (i >= text.size()) {
            break;
        }
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) {
            error = "header parameter without a value";
            return false;
        }
        const std::string name = Lower(Trim(text.substr(i, eq - i)));
        i = eq + 1;
        while (i < text.size() && IsLinearSpace(text[i])) {
            ++i;
        }
        std::string value;
        if (i < text.size() && text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated quoted header parameter";
                return false;
            }
            value = MultiPartParser::DecodeHeaderParameter(text.substr(i + 1, close - i - 1));
            i = close + 1;
            while (i < text.size() && IsLinearSpace(text[i])) {
                ++i;
            }
            if (i < text.size() && text[i] != ';') {
                error = "junk after a quoted header parameter";
                return false;
            }
        } else {
            std::size_t end = text.find(';', i);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            value = MultiPartParser::DecodeHeaderParameter(Trim(text.substr(i, end - i)));
            i = end;
        }
        if (name.empty()) {
            error = "header parameter without a name";
            return false;
        }
        out.emplace_back(name, std::move(value));
    }
    return true;
}

}  // namespace

std::string MultiPartParser::BoundaryFromContentType(std::string_view contentType)
{
    const std::size_t semicolon = contentType.find(';');
    const std::string_view type = Trim(contentType.substr(0, semicolon));
    if (!EqualsNoCase(type, "multipart/form-data") || semicolon == std::string_view::npos) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
    if (!ParseParameters(contentType.substr(semicolon + 1), params, error)) {
        return {};
    }
    for (const auto& [name, value] : params) {
        if (name == "boundary") {
            // RFC 2046: 1 to 70 characters, no line breaks.
            if (value.empty() || value.size() > 70 || value.find_first_of("\r\n") != std::string::npos) {
                return {};
            }
            return value;
        }
    }
    return {};
}

std::string MultiPartParser::DecodeHeaderParameter(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = Lower(text.substr(i + 1, 2));
            const char decoded = code == "22" ? '"' : code == "0d" ? '\r' : code == "0a" ? '\n' : '\0';
            if (decoded != '\0') {
                out.push_back(decoded);
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool MultiPartParser::Fail(std::string message)
{
    m_parts.clear();
    m_error = std::move(message);
    return false;
}

bool MultiPartParser::ParseHeaders(std::string_view block, Part& part)
{
    while (!block.empty()) {
        std::size_t end = block.find(kCrLf);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == block.size() ? end : end + kCrLf.size());
        if (!line.empty() && IsLinearSpace(line.front())) {
            // Obsolete line folding: continues the previous header.
            if (part.headers.empty()) {
                return Fail("part header continuation without a header");
            }
            part.headers.back().second += ' ';
            part.headers.back().second += std::string(Trim(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return Fail("malformed part header line");
        }
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            return Fail("malformed part header name");
        }
        part.headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }

    bool haveDisposition = false;
    bool haveName = false;
    for (const auto& [name, value] : part.headers) {
        if (EqualsNoCase(name, "Content-Type")) {
            part.contentType = value;
            continue;
        }
        if (!EqualsNoCase(name, "Content-Disposition") || haveDisposition) {
            continue;
        }
        haveDisposition = true;
        const std::string_view text = value;
        const std::size_t semicolon = text.find(';');
        if (!EqualsNoCase(Trim(text.substr(0, semicolon)), "form-data")) {
            return Fail("part disposition is not form-data");
        }
        std::vector<std::pair<std::string, std::string>> params;
        std::string error;
        if (semicolon != std::string_view::npos && !ParseParameters(text.substr(semicolon + 1), params, error)) {
            return Fail(error);
        }
        bool haveFileName = false;
        for (auto& [paramName, paramValue] : params) {
            if (paramName == "name" && !haveName) {
                part.name = std::move(paramValue);
                haveName = true;
            } else if (paramName == "filename" && !haveFileName) {
                part.fileName = std::move(paramValue);
                part.isFile = true;
                haveFileName = true;
            }
        }
    }
    if (!haveDisposition) {
        return Fail("part without Content-Disposition");
    }
    if (!haveName) {
        return Fail("part without a name");
    }
    return true;
}

bool MultiPartParser::Parse(std::string_view body, const std::string& boundary)
{
    m_body = body;
    m_parts.clear();
    m_error.clear();
    if (boundary.empty()) {
        return Fail("empty boundary");
    }
    const std::string dashBoundary = "--" + boundary;
    const std::string delimiter = "\r\n" + dashBoundary;

    std::size_t pos = 0;
    if (body.substr(0, dashBoundary.size()) == dashBoundary) {
        pos = dashBoundary.size();
    } else {
        // Anything before the first delimiter is a preamble and is ignored.
        const std::size_t first = body.find(delimiter);
        if (first == std::string_view::npos) {
            return Fail("no boundary delimiter in the body");
        }
        pos = first + delimiter.size();
    }

    for (;;) {
        if (body.substr(pos, 2) == "--") {
            return true;  // close delimiter; an epilogue, or nothing, may follow
        }
        while (pos < body.size() && IsLinearSpace(body[pos])) {
            ++pos;  // transport padding
        }
        if (body.substr(pos, 2) != kCrLf) {
            return Fail(pos >= body.size() ? "body ends inside a delimiter line" : "malformed delimiter line");
        }
        pos += 2;

        Part part;
        std::size_t contentStart = 0;
        if (body.substr(pos, 2) == kCrLf) {
            if (!ParseHeaders({}, part)) {
                return false;  // form-data parts need their Content-Disposition
            }
            contentStart = pos + 2;
        } else {
            const std::size_t headersEnd = body.substr(pos, kMaxHeaderBlock).find("\r\n\r\n");
            if (headersEnd == std::string_view::npos) {
                return Fail("part headers do not end");
            }
            if (!ParseHeaders(body.substr(pos, headersEnd), part)) {
                return false;
            }
            contentStart = pos + headersEnd + 4;
        }

        // The content ends at the next CRLF + dash-boundary that is followed by
        // "--" or by optional padding and CRLF; other occurrences are content.
        std::size_t search = contentStart;
        std::size_t next = std::string_view::npos;
        for (;;) {
            next = body.find(delimiter, search);
            if (next == std::string_view::npos) {
                return Fail("body is truncated: no closing delimiter");
            }
            std::size_t after = next + delimiter.size();
            if (body.substr(after, 2) == "--") {
                break;
            }
            while (after < body.size() && IsLinearSpace(body[after])) {
                ++after;
            }
            if (body.substr(after, 2) == kCrLf) {
                break;
            }
            search = next + 1;
        }
        part.offset = contentStart;
        part.size = next - contentStart;
        m_parts.push_back(std::move(part));
        pos = next + delimiter.size();
    }
}

}  // namespace devserver
}  // namespace kaduhoz
