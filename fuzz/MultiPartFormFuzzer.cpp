// The multipart form: fields and files built with MultiPartFormBuilder and read
// back with the emulator's parser come back identical.
//
// Input: a flags byte, then length-prefixed chunks. Flags bit 7 set: the rest
// is a raw body for the parser alone (it must fail or return parts inside the
// body, never crash). Otherwise bits 0-2 give the number of text fields, bits
// 3-4 the number of files, and the chunks are the boundary (mapped onto the
// characters RFC 2046 allows; empty: the default boundary), then name and value
// of each field, then name and bytes of each file.
//
// Names travel inside a quoted header parameter: the builder writes '"', CR and
// LF as %22, %0D and %0A and the parser decodes those three escapes (in either
// case). A name that already holds such a sequence therefore comes back
// decoded, as it does from a browser's form; the expected names model that.

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Utf8.h"

#include <DevServer/MultiPartParser.h>
#include <MultiPartForm/MultiPartFormBuilder.h>

#include <QByteArray>
#include <QString>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kaduhoz::MultiPartFormBuilder;
using kaduhoz::devserver::MultiPartParser;

const char kDefaultBoundary[] = "9431149156168";
const char kBoundaryChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=? ";

// Any bytes to wide text of scalar values (invalid UTF-8 becomes U+FFFD).
std::wstring Wide(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size())).toStdWString();
}

std::string Boundary(const std::string& chunk)
{
    if (chunk.empty())
        return kDefaultBoundary;
    std::string boundary;
    for (std::size_t i = 0; i < chunk.size() && i < 70; ++i)
        boundary.push_back(kBoundaryChars[static_cast<unsigned char>(chunk[i]) % (sizeof(kBoundaryChars) - 1)]);
    if (boundary.back() == ' ')
        boundary.back() = '_';  // a boundary may not end in a space
    return boundary;
}

// The name as the parser gives it back: escaped by the builder's rule, then
// decoded by the parser's.
std::string NameAfterHeader(const std::string& name)
{
    std::string escaped;
    for (const char c : name) {
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped += c;
    }
    std::string decoded;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            const char a = escaped[i + 1];
            const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(escaped[i + 2])));
            if (a == '2' && b == '2') { decoded += '"'; i += 2; continue; }
            if (a == '0' && b == 'd') { decoded += '\r'; i += 2; continue; }
            if (a == '0' && b == 'a') { decoded += '\n'; i += 2; continue; }
        }
        decoded += escaped[i];
    }
    return decoded;
}

void FuzzParserAlone(fuzzutil::FuzzInput& in)
{
    const std::string boundary = in.Chunk();
    const std::string body = in.Rest();
    MultiPartParser parser;
    const bool ok = parser.Parse(body, boundary);
    FUZZ_CHECK(ok || parser.Parts().empty(), "a failed parse leaves no parts");
    FUZZ_CHECK(ok || !parser.Error().empty(), "a failed parse says why");
    for (const auto& part : parser.Parts()) {
        FUZZ_CHECK(part.offset <= body.size() && part.size <= body.size() - part.offset,
                   "parts lie inside the body");
        (void)parser.Data(part);
    }
    (void)MultiPartParser::BoundaryFromContentType(body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzutil::FuzzInput in(data, size);
    const std::uint8_t flags = in.Byte();
    if (flags & 0x80) {
        FuzzParserAlone(in);
        return 0;
    }
    const int fieldCount = flags & 7;
    const int fileCount = (flags >> 3) & 3;
    const std::string boundary = Boundary(in.Chunk());

    std::vector<std::pair<std::wstring, std::wstring>> fields;
    for (int i = 0; i < fieldCount; ++i) {
        std::wstring name = Wide(in.Chunk());
        std::wstring value = Wide(in.Chunk());
        fields.emplace_back(std::move(name), std::move(value));
    }
    std::vector<std::pair<std::wstring, std::string>> files;
    for (int i = 0; i < fileCount; ++i) {
        std::wstring name = Wide(in.Chunk());
        std::string bytes = in.LongChunk();
        files.emplace_back(std::move(name), std::move(bytes));
    }

    const bool useDefault = boundary == kDefaultBoundary;
    MultiPartFormBuilder builder = useDefault ? MultiPartFormBuilder() : MultiPartFormBuilder(Wide(boundary));
    FUZZ_CHECK(builder.Boundry() == Wide(boundary), "Boundry() is the boundary given");
    // Fields and files interleaved: all fields still come first in the body.
    std::size_t nextField = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (nextField < fields.size()) {
            builder.AddParameter(fields[nextField].first, fields[nextField].second);
            ++nextField;
        }
        builder.AddFileBytes(files[i].first, QByteArray(files[i].second.data(), static_cast<int>(files[i].second.size())));
    }
    for (; nextField < fields.size(); ++nextField)
        builder.AddParameter(fields[nextField].first, fields[nextField].second);

    const std::string dashBoundary = "--" + boundary;
    bool occurs = false;
    for (const auto& field : fields)
        occurs = occurs || fuzzutil::EncodeUtf8(field.first).find(dashBoundary) != std::string::npos
                 || fuzzutil::EncodeUtf8(field.second).find(dashBoundary) != std::string::npos;
    for (const auto& file : files)
        occurs = occurs || fuzzutil::EncodeUtf8(file.first).find(dashBoundary) != std::string::npos
                 || file.second.find(dashBoundary) != std::string::npos;
    FUZZ_CHECK(builder.ContainsDelimiter() == occurs, "ContainsDelimiter finds \"--\" + boundary");
    if (occurs)
        return 0;  // the caller would pick another boundary

    const QByteArray prefix("kept", 4);
    QByteArray out = prefix;
    builder.Build(out);
    FUZZ_CHECK(out.startsWith(prefix), "Build appends");
    const std::string_view body(out.constData() + prefix.size(), static_cast<std::size_t>(out.size() - prefix.size()));
    FUZZ_CHECK(body.size() >= dashBoundary.size() + 2
                   && body.substr(body.size() - dashBoundary.size() - 2) == dashBoundary + "--",
               "the body ends with the close delimiter");

    FUZZ_CHECK(MultiPartParser::BoundaryFromContentType("multipart/form-data; boundary=\"" + boundary + "\"") == boundary,
               "the boundary survives the Content-Type header");

    MultiPartParser parser;
    const bool parsed = parser.Parse(body, boundary);
    if (!parsed)
        std::fprintf(stderr, "parse error: %s\n", parser.Error().c_str());
    FUZZ_CHECK(parsed, "the built body parses");
    const auto& parts = parser.Parts();
    FUZZ_CHECK(parts.size() == fields.size() + files.size(), "one part per field and file");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& part = parts[i];
        FUZZ_CHECK(!part.isFile, "a field is no file");
        FUZZ_CHECK(part.name == NameAfterHeader(fuzzutil::EncodeUtf8(fields[i].first)), "field name comes back");
        FUZZ_CHECK(parser.Data(part) == fuzzutil::EncodeUtf8(fields[i].second), "field value comes back");
        FUZZ_CHECK(part.contentType.empty(), "a field has no content type");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& part = parts[fields.size() + i];
        FUZZ_CHECK(part.isFile, "a file is a file");
        FUZZ_CHECK(part.name == "file", "every file part is named file");
        FUZZ_CHECK(part.fileName == NameAfterHeader(fuzzutil::EncodeUtf8(files[i].first)), "file name comes back");
        FUZZ_CHECK(parser.Data(part) == files[i].second, "file bytes come back");
        FUZZ_CHECK(part.contentType == "application/octet-stream", "file content type");
    }
    return 0;
}
