/*
 * Inflates a compressed body in blocks of 64 KiB and stops as soon as the output would pass the
 * caller's limit. Decode tries the formats that carry a header first and raw deflate second, both
 * through Inflate, which leaves `out` empty unless the stream reached its end. No state is kept
 * between calls.
 */
#include "AnswerDecoding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace kaduhoz {

namespace {

std::string Lower(std::string text)
{
    // A value of blanks only is emptied here, since npos erases to the end; npos + 1 below then
    // wraps to 0, a valid position in an empty string.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// windowBits: 15 + 32 takes a gzip or a zlib stream by its header; -15 a raw
// deflate stream, which some servers send for "deflate".
AnswerDecoding::Outcome Inflate(const std::string& in, std::size_t limit, std::string& out, int windowBits)
{
    out.clear();
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return AnswerDecoding::Outcome::Corrupt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    char block[64 * 1024];
    AnswerDecoding::Outcome outcome = AnswerDecoding::Outcome::Corrupt;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof block - stream.avail_out;
        // Tested before the append, so `out` never holds more than `limit` bytes; exactly `limit`
        // is still accepted.
        if (out.size() + produced > limit) {
            outcome = AnswerDecoding::Outcome::TooLarge;
            break;
        }
        out.append(block, produced);
        if (status == Z_STREAM_END) {
            outcome = AnswerDecoding::Outcome::Decoded;
            break;
        }
        if (status != Z_OK || (produced == 0 && stream.avail_in == 0))
            break;  // corrupt, or cut short
    }
    inflateEnd(&stream);
    if (outcome != AnswerDecoding::Outcome::Decoded)
        out.clear();
    return outcome;
}

} // namespace

bool AnswerDecoding::Handles(const std::string& encoding)
{
    const std::string name = Lower(encoding);
    return name == "gzip" || name == "x-gzip" || name == "deflate";
}

AnswerDecoding::Outcome AnswerDecoding::Decode(const std::string& in, std::size_t limit, std::string& out)
{
    const Outcome outcome = Inflate(in, limit, out, 15 + 32);
    // TooLarge is final: only a stream that failed to parse is worth a second reading as raw
    // deflate.
    if (outcome != Outcome::Corrupt)
        return outcome;
    return Inflate(in, limit, out, -15);
}

} // namespace kaduhoz
