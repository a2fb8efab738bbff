#include "MultipartReader.h"

namespace kaduhoz::test {

std::optional<std::vector<FormPart>> ReadMultipart(const std::string& body, const std::string& boundary)
{
    const std::string dash = "--" + boundary;
    if (body.compare(0, dash.size(), dash) != 0)
        return std::nullopt;
    std::size_t pos = dash.size();
    std::vector<FormPart> parts;
    for (;;) {
        if (body.compare(pos, 2, "--") == 0) {
            if (pos + 2 != body.size())
                return std::nullopt;
            return parts;
        }
        if (body.compare(pos, 2, "\r\n") != 0)
            return std::nullopt;
        pos += 2;
        const std::size_t next = body.find("\r\n" + dash, pos);
        if (next == std::string::npos)
            return std::nullopt;
        const std::string part = body.substr(pos, next - pos);
        const std::size_t headerEnd = part.find("\r\n\r\n");
        if (headerEnd == std::string::npos)
            return std::nullopt;
        FormPart parsed;
        std::size_t lineStart = 0;
        while (lineStart < headerEnd) {
            std::size_t lineEnd = part.find("\r\n", lineStart);
            if (lineEnd > headerEnd)
                lineEnd = headerEnd;
            parsed.headers.push_back(part.substr(lineStart, lineEnd - lineStart));
            lineStart = lineEnd + 2;
        }
        parsed.content = part.substr(headerEnd + 4);
        parts.push_back(std::move(parsed));
        pos = next + 2 + dash.size();
    }
}

} // namespace kaduhoz::test
