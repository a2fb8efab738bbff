#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kaduhoz::test {

struct FormPart
{
    std::vector<std::string> headers;  // one entry per header line, without CRLF
    std::string content;
};

// Reads a multipart body the way a strict server does (RFC 2046): the body
// opens with "--" boundary, every later delimiter is CRLF "--" boundary, and
// the last one is followed by "--" and nothing else. Empty on any deviation.
std::optional<std::vector<FormPart>> ReadMultipart(const std::string& body, const std::string& boundary);

} // namespace kaduhoz::test
