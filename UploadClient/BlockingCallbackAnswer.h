#pragma once

// Internal to the library: neither exported nor installed.

#include <optional>
#include <string>

namespace kaduhoz {

// What the blocking callback takes from an accepted answer.
struct BlockingCallbackAnswer
{
    std::wstring componentId;  // "data"."id": a number as integer decimal text, anything else as its text
    std::wstring name;         // "data"."name"
};

// Reads the platform server's answer to the blocking callback. Accepted is a
// JSON object whose "code" is exactly "success" and whose "data" is an
// object; anything else gives nothing. Values the JSON library refuses by
// throwing (a top level that is neither object nor null, an object where text
// is expected) give nothing too, with an error log entry. Never throws.
std::optional<BlockingCallbackAnswer> ReadBlockingCallbackAnswer(const std::string& response);

} // namespace kaduhoz
