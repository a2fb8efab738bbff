/*
 * Splits a multipart/form-data body into parts with a state machine that Consume drives one step
 * at a time. Parse hands it the whole body as one final window; Begin, Feed and Finish hand it
 * pieces, and bytes that cannot be decided yet wait in m_tail for the next piece. The steps run
 * from the preamble through delimiter, padding, headers and content, then back to the delimiter
 * until a "--" leads to Done. Every failure goes through Fail, which drops the parts, and only
 * another Begin or Parse leaves that state.
 */
#include "MultiPartParser.h"

#include "AsciiCase.h"

#include <algorithm>

namespace kaduhoz {
namespace devserver {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// A header block larger than this is not a form part but a stray body.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// Charged per kept part on top of its header bytes and value: a floor that
// bounds the number of parts, so that empty ones cannot pile up for free.
constexpr std::size_t kPartCost = 64;

// CR and LF do not count, so skipping space never runs over the end of a line.
bool IsLinearSpace(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same bytes, so it lives no longer than they do; text made only of
// spaces gives an empty view.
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

// Header parameters "; a=b; c=\"d\"" after a leading value. Quoted values end
// at the next double quote: the form builders of browsers and of the library
// escape quotes as %22 and never use backslash escapes, so a backslash (as in
// a Windows path) stays literal.
bool ParseParameters(std::string_view text, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& error)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Separators are skipped in runs, so "; ;a=b" and a trailing ";" add no empty parameter.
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
        const std::string name = AsciiCase::Lower(Trim(text.substr(i, eq - i)));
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
            // Only spaces may stand between the closing quote and the next ";" or the end:
            // name="a"b is refused rather than cut to a.
            i = close + 1;
            while (i < text.size() && IsLinearSpace(text[i])) {
                ++i;
            }
            if (i < text.size() && text[i] != ';') {
                error = "junk after a quoted header parameter";
                return false;
            }
        } else {
            // An unquoted value runs to the next ";" and is trimmed afterwards, so "x= a b ;y=1"
            // gives x the value "a b".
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
        // Repeated names are all kept in their order; the callers decide which one counts, and
        // both take the first.
        out.emplace_back(name, std::move(value));
    }
    return true;
}

}  // namespace

std::string MultiPartParser::BoundaryFromContentType(std::string_view contentType)
{
    const std::size_t semicolon = contentType.find(';');
    // Without a semicolon the position is npos and substr takes the whole text. The test below
    // must then return before semicolon + 1 is used, since npos + 1 wraps to 0.
    const std::string_view type = Trim(contentType.substr(0, semicolon));
    if (!AsciiCase::Equals(type, "multipart/form-data") || semicolon == std::string_view::npos) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
    if (!ParseParameters(contentType.substr(semicolon + 1), params, error)) {
        return {};
    }
    // The first boundary parameter decides: if it is unusable the result is empty, and a later one
    // is not tried.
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

// Copies the text byte by byte and replaces just the three known escapes, in either letter case:
// "a%22b%41" becomes a"b%41.
std::string MultiPartParser::DecodeHeaderParameter(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%2" at the very end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = AsciiCase::Lower(text.substr(i + 1, 2));
            // NUL serves as the mark for "not an escape"; none of the three codes decodes to it,
            // so the two cannot be confused.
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

// Always returns false, so that a caller can fail and leave in one statement. References into
// m_parts are dangling after this call.
bool MultiPartParser::Fail(std::string message)
{
    m_parts.clear();
    m_error = std::move(message);
    m_state = State::Failed;
    return false;
}

// Works in two passes: the first splits the block into header lines and joins folded ones, the
// second reads the headers that matter. The split has to be complete first, because a
// Content-Disposition may go on in a folded line.
bool MultiPartParser::ParseHeaders(std::string_view block, Part& part)
{
    while (!block.empty()) {
        std::size_t end = block.find(kCrLf);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        const std::string_view line = block.substr(0, end);
        // The last line has no CRLF after it within the block, so there is nothing more than the
        // line itself to remove.
        block.remove_prefix(end == block.size() ? end : end + kCrLf.size());
        if (!line.empty() && IsLinearSpace(line.front())) {
            // Obsolete line folding: continues the previous header.
            if (part.headers.empty()) {
                return Fail("part header continuation without a header");
            }
            // A fold becomes one space: "form-data;" followed by a line of a tab and name="a" is
            // read as form-data; name="a".
            part.headers.back().second += ' ';
            part.headers.back().second += std::string(Trim(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return Fail("malformed part header line");
        }
        const std::string_view name = line.substr(0, colon);
        // A space before the colon, as in "Name : x", fails the parse instead of being trimmed.
        if (name.find_first_of(" \t") != std::string_view::npos) {
            return Fail("malformed part header name");
        }
        part.headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }

    bool haveDisposition = false;
    bool haveName = false;
    for (const auto& [name, value] : part.headers) {
        // A later Content-Type replaces an earlier one, whereas only the first Content-Disposition
        // is read.
        if (AsciiCase::Equals(name, "Content-Type")) {
            part.contentType = value;
            continue;
        }
        if (!AsciiCase::Equals(name, "Content-Disposition") || haveDisposition) {
            continue;
        }
        haveDisposition = true;
        const std::string_view text = value;
        const std::size_t semicolon = text.find(';');
        if (!AsciiCase::Equals(Trim(text.substr(0, semicolon)), "form-data")) {
            return Fail("part disposition is not form-data");
        }
        std::vector<std::pair<std::string, std::string>> params;
        std::string error;
        if (semicolon != std::string_view::npos && !ParseParameters(text.substr(semicolon + 1), params, error)) {
            return Fail(error);
        }
        bool haveFileName = false;
        // The first name and the first filename win, and other parameters are ignored, "filename*"
        // among them. The values can be moved out because params is local to this turn of the
        // loop.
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
    // The parameter has to be present but may be empty: name="" passes.
    if (!haveName) {
        return Fail("part without a name");
    }
    return true;
}

bool MultiPartParser::Parse(std::string_view body, const std::string& boundary)
{
    Begin(boundary, nullptr, 0);
    // Has to follow Begin, which turns streaming on. With it off, Content just counts bytes, so
    // the null sink and the zero budget are never used.
    m_streaming = false;
    m_body = body;
    if (m_state == State::Failed) {
        return false;
    }
    // With final set no step waits for more bytes, so the machine stops in either Done or Failed.
    Consume(body, true);
    return m_state == State::Done;
}

// Resets everything left by an earlier parse, so one parser can serve many bodies. It must come
// before Feed: a new parser starts in the Failed state and takes nothing.
void MultiPartParser::Begin(const std::string& boundary, FileSink sink, std::size_t fieldBytesLimit)
{
    m_body = {};
    m_parts.clear();
    m_error.clear();
    m_tail.clear();
    m_offset = 0;
    m_streaming = true;
    m_sink = std::move(sink);
    m_fieldBytesLeft = fieldBytesLimit;
    m_headerSearched = 0;
    m_paddingSeen = 0;
    m_state = State::Preamble;
    // The leading CRLF belongs to the delimiter and not to the content before it: in "a\r\n--b"
    // the content is the single byte "a".
    m_delimiter = "\r\n--" + boundary;
    // Checked last, since the reset above would overwrite the state and message that Fail sets.
    if (boundary.empty()) {
        Fail("empty boundary");
    }
}

bool MultiPartParser::Feed(std::string_view bytes)
{
    if (m_state == State::Failed) {
        return false;
    }
    if (m_state == State::Done) {
        return true;  // the epilogue
    }
    std::size_t taken = 0;
    // With nothing waiting, the piece is parsed where it lies and just its undecided end is
    // copied. Otherwise the new bytes must be joined to the waiting ones first, as a delimiter may
    // be split between them.
    if (m_tail.empty()) {
        taken = Consume(bytes, false);
        if (m_state != State::Failed) {
            m_tail.assign(bytes.substr(taken));
        }
    } else {
        m_tail.append(bytes);
        taken = Consume(m_tail, false);
        if (m_state != State::Failed) {
            m_tail.erase(0, taken);
        }
    }
    return m_state != State::Failed;
}

bool MultiPartParser::Finish()
{
    if (m_state != State::Failed && m_state != State::Done) {
        Consume(m_tail, true);
    }
    // Swapping with an empty string gives the memory back, which clear() need not do; this happens
    // after a failure too.
    std::string().swap(m_tail);
    return m_state == State::Done;
}

bool MultiPartParser::Content(std::string_view bytes)
{
    if (bytes.empty()) {
        return true;
    }
    // ConsumeHeaders adds the part before it enters the Content state, so there is a last element
    // here.
    Part& part = m_parts.back();
    // Counted before the sink runs, so the sink sees a size that already includes the bytes it is
    // given.
    part.size += bytes.size();
    if (!m_streaming) {
        return true;
    }
    if (part.isFile) {
        std::string error;
        // Without a sink the file bytes are dropped, though their number is still counted.
        if (m_sink && !m_sink(part, bytes, &error)) {
            return Fail(error.empty() ? "the file content could not be stored" : error);
        }
        return true;
    }
    // Paid for before it is appended, so the kept values cannot grow past the budget.
    if (!Spend(bytes.size())) {
        return false;
    }
    part.value.append(bytes);
    return true;
}

bool MultiPartParser::Spend(std::size_t bytes)
{
    // Compared before subtracting, because the unsigned counter would wrap: with 100 bytes left, a
    // charge of 124 fails.
    if (bytes > m_fieldBytesLeft) {
        return Fail("form fields and part headers too large");
    }
    m_fieldBytesLeft -= bytes;
    return true;
}

// Moves the position in the window and the offset in the body together, so window[pos] stays the
// body byte at m_offset even when the next window starts elsewhere.
void MultiPartParser::Take(std::size_t& pos, std::size_t count)
{
    pos += count;
    m_offset += count;
}

// Runs steps until one returns false. A step may change the state without taking a byte, so
// progress is told by its result and not by pos.
std::size_t MultiPartParser::Consume(std::string_view window, bool final)
{
    std::size_t pos = 0;
    for (;;) {
        bool more = false;
        switch (m_state) {
        case State::Done:
            Take(pos, window.size() - pos);  // an epilogue is ignored
            return pos;
        case State::Failed:
            return pos;
        case State::Preamble:
            more = ConsumePreamble(window, final, pos);
            break;
        case State::AfterDelimiter:
            more = ConsumeAfterDelimiter(window, final, pos);
            break;
        case State::Padding:
            more = ConsumePadding(window, final, pos);
            break;
        case State::Headers:
            more = ConsumeHeaders(window, final, pos);
            break;
        case State::Content:
            more = ConsumeContent(window, final, pos);
            break;
        }
        if (!more) {
            return pos;
        }
    }
}

bool MultiPartParser::ConsumePreamble(std::string_view window, bool final, std::size_t& pos)
{
    const std::string_view delimiter = m_delimiter;
    // The first delimiter may open the body with no CRLF before it, so at offset 0 the form
    // without those two bytes is looked for.
    const std::string_view dashBoundary = delimiter.substr(2);
    const std::string_view rest = window.substr(pos);
    // Waits while the few bytes at hand still match: for the boundary "ab" a first piece "--a" may
    // grow into "--ab", but "-x" cannot.
    if (m_offset == 0 && rest.substr(0, dashBoundary.size()) == dashBoundary.substr(0, rest.size()) && !final
        && rest.size() < dashBoundary.size()) {
        return false;  // may still begin with the delimiter
    }
    if (m_offset == 0 && rest.substr(0, dashBoundary.size()) == dashBoundary) {
        Take(pos, dashBoundary.size());
        m_state = State::AfterDelimiter;
        return true;
    }
    // Anything before the first delimiter is a preamble and is ignored.
    const std::size_t first = rest.find(delimiter);
    if (first == std::string_view::npos) {
        if (final) {
            Fail("no boundary delimiter in the body");
            return false;
        }
        // One byte less than a delimiter may be its beginning and has to stay: "\r\n--ab" has 6
        // bytes, so up to 5 are kept.
        const std::size_t keep = std::min(rest.size(), delimiter.size() - 1);
        // Taking a byte of the preamble at offset 0 ends the special start.
        Take(pos, rest.size() - keep);
        return false;
    }
    Take(pos, first + delimiter.size());
    m_state = State::AfterDelimiter;
    return true;
}

bool MultiPartParser::ConsumeAfterDelimiter(std::string_view window, bool final, std::size_t& pos)
{
    const std::string_view rest = window.substr(pos);
    // Two bytes tell a close delimiter from another part. At the end of the body a shorter rest
    // goes on to the padding step, which reports the error.
    if (rest.size() < 2 && !final) {
        return false;
    }
    if (rest.substr(0, 2) == "--") {
        Take(pos, 2);
        m_state = State::Done;  // close delimiter; an epilogue, or nothing, may follow
        return true;
    }
    m_state = State::Padding;
    return true;
}

bool MultiPartParser::ConsumePadding(std::string_view window, bool final, std::size_t& pos)
{
    while (pos < window.size() && IsLinearSpace(window[pos])) {
        Take(pos, 1);  // transport padding
    }
    const std::string_view rest = window.substr(pos);
    // A lone CR may be the first half of the CRLF, so it waits; the padding before it is already
    // taken.
    if (rest.size() < 2 && !final) {
        return false;
    }
    if (rest.substr(0, 2) != kCrLf) {
        Fail(rest.empty() ? "body ends inside a delimiter line" : "malformed delimiter line");
        return false;
    }
    Take(pos, 2);
    m_state = State::Headers;
    return true;
}

bool MultiPartParser::ConsumeHeaders(std::string_view window, bool final, std::size_t& pos)
{
    const std::string_view rest = window.substr(pos);
    if (rest.size() < 2 && !final) {
        return false;
    }
    Part part;
    std::size_t blockLength = 0;
    if (rest.substr(0, 2) == kCrLf) {
        if (!ParseHeaders({}, part)) {
            return false;  // form-data parts need their Content-Disposition
        }
        blockLength = 2;
    } else {
        // The block comes again with each piece that arrives: the search goes
        // on where the last one stopped, less what may be the start of its end.
        const std::string_view block = rest.substr(0, kMaxHeaderBlock);
        // The end mark has 4 bytes, so up to 3 of them may have been seen already: after a search
        // of 10 bytes the next one starts at 7.
        const std::size_t from = m_headerSearched > 3 ? std::min(m_headerSearched, block.size()) - 3 : 0;
        const std::size_t headersEnd = block.find("\r\n\r\n", from);
        if (headersEnd == std::string_view::npos) {
            m_headerSearched = block.size();
            if (final || rest.size() >= kMaxHeaderBlock) {
                Fail("part headers do not end");
            }
            return false;
        }
        m_headerSearched = 0;
        if (!ParseHeaders(rest.substr(0, headersEnd), part)) {
            return false;
        }
        // The 4 bytes of the blank line end belong to the block, though ParseHeaders did not get
        // them.
        blockLength = headersEnd + 4;
    }
    // A streaming parse keeps every part's headers: they are paid for from
    // the same budget as the field values, with a fixed cost per part.
    if (m_streaming && !Spend(blockLength + kPartCost)) {
        return false;
    }
    Take(pos, blockLength);
    // Read after Take, when m_offset has moved past the headers to the first content byte.
    part.offset = m_offset;
    m_parts.push_back(std::move(part));
    m_state = State::Content;
    return true;
}

bool MultiPartParser::ConsumeContent(std::string_view window, bool final, std::size_t& pos)
{
    // The content ends at the next CRLF + dash-boundary that is followed by
    // "--" or by optional padding and CRLF; other occurrences are content.
    const std::string_view delimiter = m_delimiter;
    // pos marks the first byte not handed on yet, while search may run ahead of it past delimiters
    // that turned out to be content.
    std::size_t search = pos;
    for (;;) {
        const std::size_t next = window.find(delimiter, search);
        if (next == std::string_view::npos) {
            if (final) {
                Fail("body is truncated: no closing delimiter");
                return false;
            }
            // Keep what may be the start of a delimiter for the next piece.
            const std::size_t safe = std::max(pos, window.size() - std::min(window.size(), delimiter.size() - 1));
            // For a delimiter of 6 bytes and a window of 100 read from 0, 95 bytes go out and 5
            // wait. They are taken only if Content accepted them.
            if (Content(window.substr(pos, safe - pos))) {
                Take(pos, safe - pos);
            }
            return false;
        }
        std::size_t after = next + delimiter.size();
        bool decided = false;
        bool ends = false;
        if (window.size() - after >= 2 || final) {
            if (window.substr(after, 2) == "--") {
                decided = ends = true;
            } else {
                // Padding already seen after this delimiter, when it waited
                // for more bytes at the start of the window, is not read again.
                if (next == pos) {
                    after += std::min(m_paddingSeen, window.size() - after);
                }
                // The length limit keeps endless padding from holding the decision open; once it
                // is reached, the bytes at hand decide.
                while (after < window.size() && IsLinearSpace(window[after]) && after - next < kMaxHeaderBlock) {
                    ++after;
                }
                if (window.size() - after >= 2 || final || after - next >= kMaxHeaderBlock) {
                    decided = true;
                    ends = window.substr(after, 2) == kCrLf;
                }
            }
        }
        if (!decided) {
            // Content before a possible delimiter is content either way.
            if (Content(window.substr(pos, next - pos))) {
                // After this the possible delimiter stands at the start of the next window, the
                // case in which m_paddingSeen is used.
                Take(pos, next - pos);
                m_paddingSeen = after - (next + delimiter.size());
            }
            return false;
        }
        m_paddingSeen = 0;
        if (!ends) {
            // pos stays where it is, so the rejected delimiter goes out as content: with boundary
            // "ab", "\r\n--abc" ends nothing.
            search = next + 1;
            continue;
        }
        if (!Content(window.substr(pos, next - pos))) {
            return false;
        }
        Take(pos, next - pos + delimiter.size());
        m_state = State::AfterDelimiter;
        return true;
    }
}

}  // namespace devserver
}  // namespace kaduhoz
