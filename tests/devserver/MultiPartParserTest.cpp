/*
 * Checks a multipart/form-data parser in its two modes: Parse takes a whole body, while Begin,
 * Feed and Finish take it in pieces and hand file bytes to a sink. One table of valid bodies runs
 * through both modes, which must give the same parts. Rejected bodies must leave an error text and
 * no parts, and both modes must name the same error. The rest covers the cost of parsing byte by
 * byte, the boundary taken from a Content-Type header and the escapes in header parameters.
 */
#include "HttpTestClient.h"

#include <DevServer/MultiPartParser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

using kaduhoz::devserver::MultiPartParser;
using kaduhoz::devserver::test::BuildForm;

namespace {

using namespace std::string_literals;

// What one parsed part must look like. For a plain field isFile is false and fileName is empty;
// `data` is the field value or the file content.
struct ExpectedPart {
    std::string name;
    bool isFile;
    std::string fileName;
    std::string data;
};

// One valid body with the boundary to parse it by. The whole-body and the streaming test share
// these cases, so a new entry is checked in both modes.
struct ParseCase {
    const char* label;
    std::string body;
    std::string boundary;
    std::vector<ExpectedPart> parts;
};

// The `s` suffix keeps the length: built from a plain char pointer, the string would end at the
// leading NUL. The content holds a blank line, as after headers, and a CRLF with the full
// delimiter followed by "x", which must not end the part.
const std::string kBinary = "\x00\r\n\r\n--9431149156168x\xff\r\x00\n"s;

// BuildForm takes fields and then files, gives each file part the name "file" and uses the
// boundary 9431149156168 unless told otherwise. The bodies written out by hand, with boundary "x",
// cover shapes it does not produce, such as a preamble, padding, an epilogue or an unquoted name.
std::vector<ParseCase> ParseCases()
{
    // Delimiter text ends a part only if a line end, padding or "--" follows. In the value
    // "1\r\n--xy\r\n--x-2" the first candidate is followed by "y" and the second by a single dash,
    // so all of it stays content. In names, %22, %0D and %0A are decoded in either case of the hex
    // digits; %2F, %25 and %20 stay as they are, and field values are not decoded at all.
    return {
        {"empty value", BuildForm({{"a", ""}}, {}), "9431149156168", {{"a", false, "", ""}}},
        {"CRLF inside value", BuildForm({{"a", "line1\r\nline2\r\n"}}, {}), "9431149156168",
         {{"a", false, "", "line1\r\nline2\r\n"}}},
        {"binary file with CR, LF, NUL and a near-boundary", BuildForm({{"key", "k"}}, {{"b.bin", kBinary}}),
         "9431149156168", {{"key", false, "", "k"}, {"file", true, "b.bin", kBinary}}},
        {"escaped quote, CR and LF in the file name", BuildForm({}, {{"a%22b%0D%0Ac%0d.txt", "x"}}),
         "9431149156168", {{"file", true, "a\"b\r\nc\r.txt", "x"}}},
        {"other percent escapes stay", BuildForm({{"p%2Fq%25", "v%2F"}}, {{"f%20%41.txt", "x"}}),
         "9431149156168", {{"p%2Fq%25", false, "", "v%2F"}, {"file", true, "f%20%41.txt", "x"}}},
        {"Chinese file name in UTF-8", BuildForm({}, {{"构件模型.kdz", "abc"}}), "9431149156168",
         {{"file", true, "构件模型.kdz", "abc"}}},
        {"backslash in file name is literal", BuildForm({}, {{"C:\\dir\\a.txt", "x"}}), "9431149156168",
         {{"file", true, "C:\\dir\\a.txt", "x"}}},
        {"several files", BuildForm({{"k", "v"}}, {{"1.txt", "one"}, {"2.txt", ""}, {"3.txt", "three"}}),
         "9431149156168",
         {{"k", false, "", "v"}, {"file", true, "1.txt", "one"}, {"file", true, "2.txt", ""},
          {"file", true, "3.txt", "three"}}},
        {"no trailing CRLF after the close delimiter", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x--",
         "x", {{"a", false, "", "v"}}},
        {"trailing CRLF and epilogue", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x--\r\njunk",
         "x", {{"a", false, "", "v"}}},
        {"preamble and transport padding",
         "preamble\r\n--x  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x\t\r\n"
         "content-disposition: FORM-DATA; filename=\"f\"; name=b\r\n\r\nw\r\n--x--",
         "x", {{"a", false, "", "v"}, {"b", true, "f", "w"}}},
        {"delimiter text inside content not followed by a line end",
         "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xy\r\n--x-2\r\n--x--", "x",
         {{"a", false, "", "1\r\n--xy\r\n--x-2"}}},
        {"empty file", BuildForm({}, {{"e.txt", ""}}), "9431149156168", {{"file", true, "e.txt", ""}}},
        {"no parts at all", "--x--", "x", {}},
    };
}

TEST(MultiPartParserTest, ParsesTableOfValidBodies)
{
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.label);
        MultiPartParser parser;
        ASSERT_TRUE(parser.Parse(c.body, c.boundary)) << parser.Error();
        // Must be fatal, because the loop below indexes both lists by the same number.
        ASSERT_EQ(parser.Parts().size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const MultiPartParser::Part& part = parser.Parts()[i];
            EXPECT_EQ(part.name, c.parts[i].name);
            EXPECT_EQ(part.isFile, c.parts[i].isFile);
            EXPECT_EQ(part.fileName, c.parts[i].fileName);
            // After a whole-body parse Data gives the bytes of files as well as of fields. The
            // copy into a string compares by length, so NUL bytes count.
            EXPECT_EQ(std::string(parser.Data(part)), c.parts[i].data);
        }
    }
}

// The body arriving in pieces of every size gives the same parts as the
// whole body: fields kept, file bytes handed to the sink, delimiters split
// across pieces found.
TEST(MultiPartParserTest, StreamingParseInPiecesMatchesTheWholeBody)
{
    for (const ParseCase& c : ParseCases()) {
        // Sizes 1 to 3 split each CRLF and delimiter at different places. The last size is larger
        // than the body, so everything arrives in one call.
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(16),
                                  c.body.size() + 1}) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            std::vector<std::string> files;
            MultiPartParser parser;
            parser.Begin(
                c.boundary,
                [&files, &parser](const MultiPartParser::Part& part, std::string_view bytes, std::string*) {
                    // The sink is given the element inside parser.Parts() itself, so its distance
                    // from the start is the part's index. This holds only while the sink receives
                    // a reference into that list and not a copy.
                    const std::size_t index = static_cast<std::size_t>(&part - parser.Parts().data());
                    // The sink may run many times for one file, so the list only grows and the
                    // bytes are appended. Fields before a file leave empty entries, which keeps
                    // the numbering equal to that of Parts().
                    files.resize(std::max(files.size(), index + 1));
                    files[index].append(bytes);
                    return true;
                },
                1024);
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                // substr shortens the last piece to what is left of the body.
                ASSERT_TRUE(parser.Feed(std::string_view(c.body).substr(at, piece))) << parser.Error();
            }
            ASSERT_TRUE(parser.Finish()) << parser.Error();
            ASSERT_EQ(parser.Parts().size(), c.parts.size());
            // Fields and empty files at the end may never have reached the sink; they get an empty
            // string here, so files[i] exists for every part.
            files.resize(c.parts.size());
            for (std::size_t i = 0; i < c.parts.size(); ++i) {
                const MultiPartParser::Part& part = parser.Parts()[i];
                EXPECT_EQ(part.name, c.parts[i].name);
                EXPECT_EQ(part.isFile, c.parts[i].isFile);
                // The size is counted for files too, although their bytes went to the sink and are
                // no longer held by the parser.
                EXPECT_EQ(part.size, c.parts[i].data.size());
                EXPECT_EQ(part.isFile ? files[i] : std::string(parser.Data(part)), c.parts[i].data);
                if (part.isFile) {
                    EXPECT_TRUE(parser.Data(part).empty()) << "file bytes are not kept in memory";
                }
            }
        }
    }
}

// Bytes that arrive one at a time cost each about the same: the search for
// the end of a part's headers, or of the padding after a delimiter, goes on
// where it stopped. From the start again each time, the parts below took
// 20 s of CPU here (55 ms when it goes on); the bound is far above that.
TEST(MultiPartParserTest, LongHeadersAndPaddingFedByteByByteParseInLinearTime)
{
    // Adds whole lines such as "X-Pad-0: v" until the block holds at least 60 KiB.
    std::string header;
    for (int line = 0; header.size() < 60 * 1024; ++line) {
        header += "X-Pad-" + std::to_string(line) + ": v\r\n";
    }
    std::string body;
    constexpr int kParts = 16;
    // The bodies add up to about 1.5 million bytes: 16 header blocks and 8 runs of padding, 60 KiB
    // each. A search that restarted at every byte would read about 1.9 billion bytes for a single
    // header block.
    for (int i = 0; i < kParts; ++i) {
        // Long padding after every other delimiter, long headers on each part.
        body += "--x" + std::string(i % 2 ? 60 * 1024 : 0, ' ') + "\r\n" + header
            + "Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv" + std::to_string(i)
            + "\r\n";
    }
    body += "--x--";
    const auto start = std::chrono::steady_clock::now();
    MultiPartParser parser;
    // No sink is needed, as every part is a field. The 4 MiB limit is above the size of the whole
    // body, so it cannot end the parse early.
    parser.Begin("x", nullptr, 4 * 1024 * 1024);
    for (const char byte : body) {
        // The view points at the loop variable and is valid during this call only, so the parser
        // must copy whatever it needs later.
        ASSERT_TRUE(parser.Feed(std::string_view(&byte, 1))) << parser.Error();
    }
    ASSERT_TRUE(parser.Finish()) << parser.Error();
    ASSERT_EQ(parser.Parts().size(), static_cast<std::size_t>(kParts));
    for (int i = 0; i < kParts; ++i) {
        EXPECT_EQ(parser.Parts()[i].name, "f" + std::to_string(i));
        EXPECT_EQ(parser.Data(parser.Parts()[i]), "v" + std::to_string(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MultiPartParserTest, StreamingParseRejectsWhatTheWholeParseRejects)
{
    const std::string whole = BuildForm({{"key", "k"}}, {{"f.bin", "0123456789"}});
    struct Case {
        std::string label, body, boundary;
    };
    // The body from BuildForm ends in "--", so cutting two bytes leaves a delimiter that is not
    // yet a closing one. The field in the last case has 2000 bytes, over the limit of 1024 given
    // to Begin below.
    std::vector<Case> cases = {
        {"truncated before the close", whole.substr(0, whole.size() - 2), "9431149156168"},
        {"truncated inside the file", whole.substr(0, whole.size() / 2 + 20), "9431149156168"},
        {"no delimiter", "just bytes", "x"},
        {"headers never end", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--x--", "x"},
        {"malformed delimiter line", "--xjunk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x--", "x"},
        {"field over the limit", BuildForm({{"big", std::string(2000, 'v')}}, {}), "9431149156168"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Hides the string `whole` inside the loop; after the loop the name means the body again.
        MultiPartParser whole;
        const bool wholeOk = whole.Parse(c.body, c.boundary);
        MultiPartParser parser;
        parser.Begin(c.boundary, nullptr, 1024);
        for (std::size_t at = 0; at < c.body.size(); at += 5) {
            // The result is ignored on purpose: feeding goes on after a failure, and the failure
            // must last until Finish with its first error text.
            parser.Feed(std::string_view(c.body).substr(at, 5));
        }
        EXPECT_FALSE(parser.Finish());
        EXPECT_FALSE(parser.Error().empty());
        // Parts completed before the error are dropped too, such as the field "key" in the
        // truncated bodies, so a caller cannot use half a form.
        EXPECT_TRUE(parser.Parts().empty());
        if (c.label != "field over the limit") {
            EXPECT_FALSE(wholeOk);
            EXPECT_EQ(parser.Error(), whole.Error());
        } else {
            EXPECT_TRUE(wholeOk) << "only a streaming parse keeps field values and limits them";
        }
    }

    // A sink that refuses stops the parse with its reason.
    MultiPartParser refused;
    refused.Begin(
        "9431149156168",
        [](const MultiPartParser::Part&, std::string_view, std::string* error) {
            *error = "disk full";
            return false;
        },
        1024);
    // The body is valid and comes in one call, so the refusal can come only from the sink, when
    // the parser offers it the bytes of f.bin.
    EXPECT_FALSE(refused.Feed(whole));
    EXPECT_FALSE(refused.Finish());
    // Finish must not replace the sink's reason with a complaint of its own about a body that
    // ended early.
    EXPECT_EQ(refused.Error(), "disk full");
}

TEST(MultiPartParserTest, FilePartKeepsItsContentType)
{
    MultiPartParser parser;
    ASSERT_TRUE(parser.Parse(BuildForm({}, {{"a", "b"}}), "9431149156168"));
    ASSERT_EQ(parser.Parts().size(), 1u);
    EXPECT_EQ(parser.Parts()[0].contentType, "application/octet-stream");
}

TEST(MultiPartParserTest, RejectsTruncatedAndMalformedBodies)
{
    const std::string whole = BuildForm({{"key", "k"}}, {{"f.bin", "0123456789"}});
    std::vector<std::pair<std::string, std::string>> cases;
    // Every cut of a valid body short of the final "--" is rejected.
    for (std::size_t length : {std::size_t(0), std::size_t(10), std::size_t(40), whole.size() / 2,
                               whole.size() - 4, whole.size() - 2, whole.size() - 1}) {
        cases.emplace_back("truncated to " + std::to_string(length), whole.substr(0, length));
    }
    // The body is well formed but is parsed with the usual boundary, so no delimiter is found in
    // it.
    cases.emplace_back("other boundary", BuildForm({{"a", "b"}}, {}, "other"));
    cases.emplace_back("part without Content-Disposition", "--x\r\nContent-Type: text/plain\r\n\r\nv\r\n--x--");
    cases.emplace_back("part without headers", "--x\r\n\r\nv\r\n--x--");
    cases.emplace_back("part without a name", "--x\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\nv\r\n--x--");
    cases.emplace_back("disposition not form-data", "--x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--x--");
    // The quote is opened before "a" and the header line ends without closing it.
    cases.emplace_back("unterminated quote", "--x\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--x--");
    cases.emplace_back("header line without colon", "--x\r\nContent-Disposition form-data\r\n\r\nv\r\n--x--");
    cases.emplace_back("junk after delimiter", "--xjunk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--x--");
    // A single CRLF follows the header, so the blank line that ends the headers never comes and
    // "v" is read as one more header line.
    cases.emplace_back("headers never end", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--x--");

    for (const auto& [label, body] : cases) {
        SCOPED_TRACE(label);
        MultiPartParser parser;
        // The label decides the boundary: bodies from BuildForm need 9431149156168, those written
        // by hand "x". rfind with position 0 tests for a prefix, so a new case built by BuildForm
        // needs a label starting with "truncated" or a change here.
        const std::string boundary = label == "other boundary" || label.rfind("truncated", 0) == 0
            ? "9431149156168"
            : "x";
        EXPECT_FALSE(parser.Parse(body, boundary));
        EXPECT_FALSE(parser.Error().empty());
        EXPECT_TRUE(parser.Parts().empty());
    }
}

TEST(MultiPartParserTest, BoundaryFromContentType)
{
    // An empty result means that there is no usable boundary. Type and parameter names match in
    // any case, and a quoted value may contain spaces and semicolons. The type must stand at the
    // start of the header, so a second type after a comma does not count. RFC 2046 allows 70
    // characters at most: 70 pass, 71 give nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"multipart/form-data; boundary=9431149156168", "9431149156168"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=xyz", "xyz"},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=", ""},
        {"multipart/mixed; boundary=xyz", ""},
        {"text/plain; charset=utf-8, multipart/form-data; boundary=xyz", ""},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), ""},
        {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
    };
    for (const auto& [contentType, boundary] : cases) {
        SCOPED_TRACE(contentType);
        EXPECT_EQ(MultiPartParser::BoundaryFromContentType(contentType), boundary);
    }
}

TEST(MultiPartParserTest, DecodesOnlyTheThreeHeaderEscapes)
{
    EXPECT_EQ(MultiPartParser::DecodeHeaderParameter("%22%0D%0A%0d%0a"), "\"\r\n\r\n");
    // The last "%2%" is cut short as an escape and stays as it is, without reading past the end.
    EXPECT_EQ(MultiPartParser::DecodeHeaderParameter("%20%25%2F%2%"), "%20%25%2F%2%");
    // Decoding is a single pass. If %25 became "%", the result would read %22, and a second look
    // would turn it into a quote that the sender never wrote.
    EXPECT_EQ(MultiPartParser::DecodeHeaderParameter("%2522"), "%2522");
}

}  // namespace
