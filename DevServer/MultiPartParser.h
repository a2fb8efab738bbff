#pragma once

// Parser for multipart/form-data bodies (RFC 7578 with the delimiter rules of
// RFC 2046). Parts are described by offsets into the body. A whole body in
// memory is parsed in place (it must outlive the results); a body that arrives
// in pieces is parsed as it comes, holding only a short tail and the field
// values in memory while file contents go to a sink.

#include <cstddef>
#include <functional>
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
        std::string value;         // content of a field part, kept only by a streaming parse
    };

    // Takes the content of file parts during a streaming parse, in order and in
    // pieces; `part` is the part being read. False stops the parse with `error`.
    using FileSink = std::function<bool(const Part& part, std::string_view bytes, std::string* error)>;

    // The boundary parameter of a multipart/form-data Content-Type, "" when the
    // type is another one or has no usable boundary.
    static std::string BoundaryFromContentType(std::string_view contentType);

    // Decodes the escapes browsers use inside quoted part header parameters:
    // "%22" to a double quote, "%0D" to CR and "%0A" to LF; nothing else.
    static std::string DecodeHeaderParameter(std::string_view text);

    // Parses the body; on failure returns false, Parts() is empty and Error()
    // says why. A closing delimiter without a CRLF after it is accepted.
    bool Parse(std::string_view body, const std::string& boundary);

    // Streaming parse: Begin, Feed the body in pieces of any size, Finish.
    // Field values are kept (Data gives them); they, every part's header
    // bytes and a fixed cost per part come to at most `fieldBytesLimit`;
    // file contents go to `sink` only. Feed and Finish return false once the
    // parse failed; Finish returns true only after the close delimiter.
    void Begin(const std::string& boundary, FileSink sink, std::size_t fieldBytesLimit);
    bool Feed(std::string_view bytes);
    bool Finish();

    const std::vector<Part>& Parts() const { return m_parts; }
    const std::string& Error() const { return m_error; }

    // The content bytes of a part: a view into the body given to Parse, or
    // for a streaming parse the kept value of a field ("" for a file part).
    std::string_view Data(const Part& part) const
    {
        return m_streaming ? std::string_view(part.value) : m_body.substr(part.offset, part.size);
    }

private:
    enum class State { Preamble, AfterDelimiter, Padding, Headers, Content, Done, Failed };

    bool Fail(std::string message);
    bool ParseHeaders(std::string_view block, Part& part);
    // Takes what it can decide from `window` (body bytes from m_offset on) and
    // says how many bytes it took; the rest comes again with more bytes after
    // it. `final`: nothing more will come.
    std::size_t Consume(std::string_view window, bool final);
    // One step per state: true when the state changed and parsing goes on,
    // false when `window` holds no more that can be decided now.
    bool ConsumePreamble(std::string_view window, bool final, std::size_t& pos);
    bool ConsumeAfterDelimiter(std::string_view window, bool final, std::size_t& pos);
    bool ConsumePadding(std::string_view window, bool final, std::size_t& pos);
    bool ConsumeHeaders(std::string_view window, bool final, std::size_t& pos);
    bool ConsumeContent(std::string_view window, bool final, std::size_t& pos);
    void Take(std::size_t& pos, std::size_t count);
    bool Content(std::string_view bytes);
    bool Spend(std::size_t bytes);  // from the form budget; false (and failed) past it

    std::string_view m_body;     // not owned: the body of the last Parse
    std::vector<Part> m_parts;
    std::string m_error;
    std::string m_delimiter;     // CRLF "--" boundary
    State m_state = State::Failed;
    std::size_t m_offset = 0;    // body offset of the first byte not yet taken
    bool m_streaming = false;
    std::string m_tail;          // streaming: bytes not yet taken
    FileSink m_sink;
    std::size_t m_fieldBytesLeft = 0;
    std::size_t m_headerSearched = 0;  // bytes of the header block searched for its end so far
    std::size_t m_paddingSeen = 0;     // padding bytes seen after a delimiter at the window's start
};

}  // namespace devserver
}  // namespace kaduhoz
