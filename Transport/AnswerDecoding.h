#pragma once

#include <cstddef>
#include <string>

namespace kaduhoz {

// Undoes an answer's Content-Encoding of gzip or deflate, as the Qt stack did
// for the answers of requests that advertised them, with the decoded size
// bounded: a small answer that inflates past the limit is refused, never
// held. Internal to the transport.
class AnswerDecoding
{
public:
    enum class Outcome { Decoded, TooLarge, Corrupt };

    // Whether the encoding named (a Content-Encoding value) is one of them.
    static bool Handles(const std::string& encoding);
    // `in` decoded into `out`; TooLarge once more than `limit` bytes came out.
    static Outcome Decode(const std::string& in, std::size_t limit, std::string& out);

    AnswerDecoding() = delete;
};

} // namespace kaduhoz
