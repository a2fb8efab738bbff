// Text services: tovi::StringUtil::ToWString and kaduhoz::UrlEncoder::Encode.
//
// First byte: bit 0 picks how the rest becomes text (0: UTF-8 bytes through
// ToWString, 1: raw UTF-16 code units, lone surrogates included), bits 1-3 pick
// the encoding name handed to Encode.
//
// Properties:
// - ToWString returns only Unicode scalar values, and valid UTF-8 comes back
//   code point for code point;
// - Encode's output holds only A-Z a-z 0-9 - _ . ~ and %XX (upper-case hex);
// - with "utf-8", percent-decoding the output gives the UTF-8 bytes of the text.

#include "FuzzCheck.h"
#include "Utf8.h"

#include <HostServices/StringUtil.h>
#include <HostServices/UrlEncoder.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using fuzzutil::AppendUtf8;
using fuzzutil::DecodeUtf8;
using fuzzutil::IsScalarValue;

// UTF-16 code units to UTF-8; empty when a surrogate stands alone.
std::optional<std::string> Utf16ToUtf8(const QString& text)
{
    std::string out;
    for (int i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size())
                return std::nullopt;
            const char16_t low = text.at(i + 1).unicode();
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

bool IsUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
           || c == '_' || c == '.' || c == '~';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoder writes
}

// Checks the alphabet and decodes; a malformed escape breaks the property.
std::string PercentDecode(const QString& encoded)
{
    std::string out;
    for (int i = 0; i < encoded.size(); ++i) {
        const QChar qc = encoded.at(i);
        FUZZ_CHECK(qc.unicode() < 0x80, "encoded text is ASCII");
        const char c = static_cast<char>(qc.unicode());
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size(), "escape has two hex digits");
            const int hi = HexValue(static_cast<char>(encoded.at(i + 1).unicode()));
            const int lo = HexValue(static_cast<char>(encoded.at(i + 2).unicode()));
            FUZZ_CHECK(hi >= 0 && lo >= 0, "escape digits are upper-case hex");
            const char decoded = static_cast<char>(hi * 16 + lo);
            FUZZ_CHECK(!IsUnreserved(decoded), "unreserved bytes are not escaped");
            out.push_back(decoded);
            i += 2;
        } else {
            FUZZ_CHECK(IsUnreserved(c), "only unreserved characters stand bare");
            out.push_back(c);
        }
    }
    return out;
}

const char* const kEncodings[] = {"utf-8", "UTF-8", "utf8", "gbk", "ISO-8859-1", "UTF-16", "", "no-such-codec"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const QString encoding = QString::fromLatin1(kEncodings[(mode >> 1) & 7]);
    const bool utf8Encoding = ((mode >> 1) & 7) < 3;

    QString text;
    if ((mode & 1) == 0) {
        const std::wstring wide = tovi::StringUtil::ToWString(bytes);
        static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");
        for (const wchar_t wc : wide)
            FUZZ_CHECK(IsScalarValue(static_cast<char32_t>(wc)), "ToWString gives scalar values");
        if (auto expected = DecodeUtf8(bytes)) {
            FUZZ_CHECK(wide.size() == expected->size(), "valid UTF-8 keeps its length");
            for (std::size_t i = 0; i < wide.size(); ++i)
                FUZZ_CHECK(static_cast<char32_t>(wide[i]) == (*expected)[i], "valid UTF-8 round-trips");
        }
        text = QString::fromStdWString(wide);
    } else {
        text.resize(static_cast<int>(bytes.size() / 2));
        for (int i = 0; i < text.size(); ++i)
            text[i] = QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i])
                                                  | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
    }

    const QString encoded = kaduhoz::UrlEncoder::Encode(text, encoding);
    const std::string decoded = PercentDecode(encoded);
    if (utf8Encoding) {
        if (const auto expected = Utf16ToUtf8(text))
            FUZZ_CHECK(decoded == *expected, "percent-decoding gives the UTF-8 bytes");
    }
    return 0;
}
