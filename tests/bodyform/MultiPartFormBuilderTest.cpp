/*
 * Checks the multipart/form-data body that MultiPartFormBuilder writes, mostly against complete
 * expected strings, so each CRLF, quote and dash counts. Parts are collected with AddParameter and
 * AddFileBytes, and Build then appends the whole body to the caller's array: fields first, files
 * after them, then the closing line. Names are percent-encoded where they would break the header
 * line, while values and file bytes go out untouched. Since content may therefore hold the
 * delimiter, ContainsDelimiter is there to ask about it separately. Further tests cover copies of
 * the builder, later changes to the caller's array and a file of about 3 MiB.
 */
#include "MultipartReader.h"

#include <MultiPartForm/MultiPartFormBuilder.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <random>
#include <string>

using namespace std::string_literals;
using kaduhoz::MultiPartFormBuilder;
using kaduhoz::test::FormPart;
using kaduhoz::test::ReadMultipart;

namespace {

// Starts from an empty array because Build appends; toStdString keeps NUL bytes, so binary bodies
// compare in full.
std::string Body(const MultiPartFormBuilder& builder)
{
    QByteArray out;
    builder.Build(out);
    return out.toStdString();
}

// The field part takes 66 bytes, the file part 124 with its closing CRLF, and that CRLF is
// followed by the 17-byte closing line, which has no line break after it: 66 + 124 + 2 + 17 would
// count the CRLF twice, so the total is 209 only with 66 + 122 + 2 + 2 + 17.
const std::string kWorkedExample =
    "--9431149156168\r\n"
    "Content-Disposition: form-data; name=\"key\"\r\n"
    "\r\n"
    "v\r\n"
    "--9431149156168\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "hi\r\n"
    "--9431149156168--";

} // namespace

TEST(MultiPartFormBuilder, WorkedExampleWithDefaultBoundary)
{
    MultiPartFormBuilder builder;
    builder.AddParameter(L"key", L"v");
    builder.AddFileBytes(L"a.txt", QByteArray("hi"));

    const std::string body = Body(builder);
    EXPECT_EQ(body.size(), 209u);
    EXPECT_EQ(body, kWorkedExample);
}

TEST(MultiPartFormBuilder, EmptyBuilderWritesOnlyTheCloseDelimiter)
{
    MultiPartFormBuilder builder;
    // With no parts there is no opening line either: 2 dashes, the 13 characters of the default
    // boundary and 2 dashes make 17 bytes.
    const std::string body = Body(builder);
    EXPECT_EQ(body, "--9431149156168--");
    EXPECT_EQ(body.size(), 17u);
}

// The two leading dashes are added when the body is written and are not part of what Boundry
// returns. Code that puts this value elsewhere gets the bare boundary.
TEST(MultiPartFormBuilder, BoundryIsTheConstructorArgumentNotTheDelimiter)
{
    EXPECT_EQ(MultiPartFormBuilder().Boundry(), L"9431149156168");
    EXPECT_EQ(MultiPartFormBuilder(L"x").Boundry(), L"x");
    EXPECT_EQ(MultiPartFormBuilder(L"----WebKitFormBoundary7MA4YWxk").Boundry(), L"----WebKitFormBoundary7MA4YWxk");
}

TEST(MultiPartFormBuilder, CustomBoundaryOpensEveryPartAndClosesTheBody)
{
    // A boundary of one letter makes it easy to see where it is used: once before each of the
    // three parts and once, with two more dashes, at the end.
    MultiPartFormBuilder builder(L"x");
    builder.AddParameter(L"a", L"1");
    builder.AddParameter(L"b", L"2");
    builder.AddFileBytes(L"f", QByteArray("data"));

    EXPECT_EQ(Body(builder),
              "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
              "--x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
              "--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\ndata\r\n"
              "--x--");
}

// Calls are interleaved as file, field, file, field, yet the body holds key, policy, one.bin,
// two.bin. Order is kept within each kind but not between kinds, so a receiver reading from the
// start has seen the fields before the first file byte.
TEST(MultiPartFormBuilder, FieldsStandBeforeFilesInTheirOwnOrder)
{
    MultiPartFormBuilder builder(L"B");
    builder.AddFileBytes(L"one.bin", QByteArray("1"));
    builder.AddParameter(L"key", L"objects/k");
    builder.AddFileBytes(L"two.bin", QByteArray("2"));
    builder.AddParameter(L"policy", L"p");

    EXPECT_EQ(Body(builder),
              "--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nobjects/k\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\np\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n1\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n2\r\n"
              "--B--");
}

TEST(MultiPartFormBuilder, BuildAppendsToExistingDataAndLeavesTheBuilderUnchanged)
{
    MultiPartFormBuilder builder;
    builder.AddParameter(L"key", L"v");
    builder.AddFileBytes(L"a.txt", QByteArray("hi"));

    // The 12 counts the NUL in the middle: 6 + 1 + 5. Without it the array would end after
    // "prefix".
    QByteArray out("prefix\0bytes", 12);
    builder.Build(out);
    EXPECT_EQ(out.toStdString(), "prefix\0bytes"s + kWorkedExample);

    // A second call appends a second full body, so a caller who reuses an array has to clear it
    // first. It also shows that the first call used up none of the parts.
    builder.Build(out);
    EXPECT_EQ(out.toStdString(), "prefix\0bytes"s + kWorkedExample + kWorkedExample);
}

TEST(MultiPartFormBuilder, EmptyNamesValuesAndFilesAreWrittenAsTheyAre)
{
    // Empty input is not skipped. The empty value leaves three CRLFs in a row: the end of the
    // header line, the blank line and the end of the value.
    MultiPartFormBuilder builder(L"b");
    builder.AddParameter(L"", L"");
    builder.AddFileBytes(L"", QByteArray());

    EXPECT_EQ(Body(builder),
              "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n"
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n\r\n"
              "--b--");
}

TEST(MultiPartFormBuilder, NonAsciiNamesAreWrittenAsRawUtf8)
{
    // Each of these characters takes three bytes in UTF-8, in a field name, a value and a file
    // name alike; no percent-encoding or RFC 2047 form is applied.
    MultiPartFormBuilder builder(L"b");
    builder.AddParameter(L"\u6a21\u578b", L"\u6784\u4ef6");
    builder.AddFileBytes(L"\u6784\u4ef6.kdc", QByteArray("x"));

    EXPECT_EQ(Body(builder),
              "--b\r\nContent-Disposition: form-data; name=\"\xe6\xa8\xa1\xe5\x9e\x8b\"\r\n\r\n"
              "\xe6\x9e\x84\xe4\xbb\xb6\r\n"
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\xe6\x9e\x84\xe4\xbb\xb6.kdc\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nx\r\n"
              "--b--");
}

// Names sit between double quotes in a header line; '"', CR and LF are
// percent-encoded there, every other byte (a '%' included) stays.
TEST(MultiPartFormBuilder, QuotesAndLineBreaksInNamesArePercentEncoded)
{
    // header is the text expected between the quotes, for the field name and the file name alike.
    // The encoding cannot be reversed: a quote becomes %22, and a name that already holds %22 is
    // written the same way, because '%' itself is left alone.
    struct Case { std::wstring name; std::string header; };
    const Case cases[] = {
        {L"plain", "plain"},
        {L"a\"b", "a%22b"},
        {L"line\r\nbreak", "line%0D%0Abreak"},
        {L"cr\ronly", "cr%0Donly"},
        {L"lf\nonly", "lf%0Aonly"},
        {L"path%2Fkept", "path%2Fkept"},
        {L"%22 stays", "%22 stays"},
        {L"\"\"\r\r\n\n", "%22%22%0D%0D%0A%0A"},
        {L"\u6784\"\u4ef6", "\xe6\x9e\x84%22\xe4\xbb\xb6"},
        {L"tab\tand'single'", "tab\tand'single'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        MultiPartFormBuilder builder(L"b");
        builder.AddParameter(c.name, L"v");
        builder.AddFileBytes(c.name, QByteArray("f"));
        EXPECT_EQ(Body(builder),
                  "--b\r\nContent-Disposition: form-data; name=\"" + c.header + "\"\r\n\r\nv\r\n"
                  "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.header + "\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\nf\r\n"
                  "--b--");
    }
}

TEST(MultiPartFormBuilder, ValuesAndFileBytesAreWrittenVerbatim)
{
    // The bytes include "--b", the delimiter for this boundary, and Build still writes them
    // unchanged. The s suffix keeps the leading NUL, which a plain literal conversion would treat
    // as the end.
    const std::string binary = "\0\r\n\"%22\\--b\xff\xfe"s;
    MultiPartFormBuilder builder(L"b");
    // Values stand after the blank line, not in a header, so the CR, LF and quotes that are
    // encoded in names must stay here. Encoding them would change the data the receiver gets.
    builder.AddParameter(L"k1", L"line1\r\nline2");
    builder.AddParameter(L"k2", L"a%2Fb \"quoted\" %0D%0A");
    builder.AddParameter(L"k3", L"\u6784\u4ef6");
    builder.AddFileBytes(L"f", QByteArray(binary.data(), static_cast<int>(binary.size())));

    EXPECT_EQ(Body(builder),
              "--b\r\nContent-Disposition: form-data; name=\"k1\"\r\n\r\nline1\r\nline2\r\n"
              "--b\r\nContent-Disposition: form-data; name=\"k2\"\r\n\r\na%2Fb \"quoted\" %0D%0A\r\n"
              "--b\r\nContent-Disposition: form-data; name=\"k3\"\r\n\r\n\xe6\x9e\x84\xe4\xbb\xb6\r\n"
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"s
              + binary + "\r\n--b--");
}

// A file on disk may be named so as to close the filename parameter, add
// header lines and start parts of its own. A server must still see exactly
// the parts the caller added.
TEST(MultiPartFormBuilder, HostileNamesCannotInjectHeadersOrParts)
{
    // Written raw, this name would end its header, finish the part and start another one with a
    // second "key" field.
    const std::wstring hostileFile =
        L"a.txt\"\r\nContent-Type: text/html\r\n\r\nowned\r\n"
        L"--9431149156168\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nother/key";
    const std::wstring hostileName = L"x\"; filename=\"y\r\nX-Injected: 1";

    MultiPartFormBuilder builder;
    builder.AddParameter(L"key", L"objects/real");
    builder.AddParameter(hostileName, L"v");
    builder.AddFileBytes(hostileFile, QByteArray("payload"));

    // Reading the body back checks its structure and not just its text. With CR and LF encoded,
    // the boundary inside the file name no longer starts a line, so three parts come out, matching
    // the three calls above.
    const auto parts = ReadMultipart(Body(builder), "9431149156168");
    ASSERT_TRUE(parts.has_value());
    // Stops here on a wrong count, since the checks below index parts 0 to 2.
    ASSERT_EQ(parts->size(), 3u);

    EXPECT_EQ((*parts)[0].headers, std::vector<std::string>{"Content-Disposition: form-data; name=\"key\""});
    EXPECT_EQ((*parts)[0].content, "objects/real");

    EXPECT_EQ((*parts)[1].headers, std::vector<std::string>{
        "Content-Disposition: form-data; name=\"x%22; filename=%22y%0D%0AX-Injected: 1\""});
    EXPECT_EQ((*parts)[1].content, "v");

    // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
    // between the two strings in braces.
    EXPECT_EQ((*parts)[2].headers, (std::vector<std::string>{
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt%22%0D%0AContent-Type: text/html"
        "%0D%0A%0D%0Aowned%0D%0A--9431149156168%0D%0AContent-Disposition: form-data; name=%22key%22"
        "%0D%0A%0D%0Aother/key\"",
        "Content-Type: application/octet-stream"}));
    EXPECT_EQ((*parts)[2].content, "payload");
}

TEST(MultiPartFormBuilder, LargeBinaryFileIsCopiedWhole)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // The size is 3145735 bytes; the odd 7 keeps it off a round block size, where a lost tail
    // could go unnoticed.
    std::string bytes(3 * 1024 * 1024 + 7, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());

    MultiPartFormBuilder builder(L"zz");
    builder.AddParameter(L"key", L"k");
    builder.AddFileBytes(L"big.bin", QByteArray(bytes.data(), static_cast<int>(bytes.size())));

    const std::string expected =
        "--zz\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk\r\n"
        "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--zz--";
    EXPECT_TRUE(Body(builder) == expected);  // whole comparison; no dump of 3 MiB on failure
    // Gives readable numbers when the comparison above fails, as that one reports just true or
    // false.
    EXPECT_EQ(Body(builder).size(), expected.size());
}

TEST(MultiPartFormBuilder, CallerChangingItsArrayLaterDoesNotChangeTheForm)
{
    QByteArray bytes("original");
    MultiPartFormBuilder builder(L"b");
    builder.AddFileBytes(L"f", bytes);
    // Writing through the non-const operator detaches this array, so the caller ends up with
    // "Xriginalmore" while the builder keeps "original". Holding raw pointers in the builder
    // instead of a QByteArray would break this.
    bytes[0] = 'X';
    bytes.append("more");

    EXPECT_EQ(Body(builder),
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\noriginal\r\n--b--");
}

TEST(MultiPartFormBuilder, CopiesAreIndependentAndComplete)
{
    MultiPartFormBuilder original(L"orig");
    original.AddParameter(L"k", L"v");
    original.AddFileBytes(L"f", QByteArray("1"));
    const std::string before = Body(original);

    MultiPartFormBuilder copy(original);
    MultiPartFormBuilder assigned;
    // The target starts with a field and the default boundary, so the test shows that assignment
    // replaces both instead of adding to them.
    assigned.AddParameter(L"dropped", L"by assignment");
    assigned = original;

    // Changing the source after both copies were made would show up in them if the lists were
    // shared.
    original.AddParameter(L"later", L"only in original");
    original.AddFileBytes(L"g", QByteArray("2"));

    EXPECT_EQ(before,
              "--orig\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
              "--orig\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n1\r\n--orig--");
    EXPECT_EQ(Body(copy), before);
    EXPECT_EQ(Body(assigned), before);
    EXPECT_EQ(copy.Boundry(), L"orig");
    EXPECT_EQ(assigned.Boundry(), L"orig");
    EXPECT_NE(Body(original), before);

    // Tests the independence between the two copies as well, not just between each copy and the
    // source.
    copy.AddParameter(L"c", L"only in copy");
    EXPECT_EQ(Body(assigned), before);
}

TEST(MultiPartFormBuilder, ContainsDelimiterFindsTheBoundaryWhereverItOccurs)
{
    // One row fills a field name, a value, a file name and file bytes, so each place can hold the
    // delimiter on its own. bytes is a std::string with its length because one row starts with a
    // NUL, and the search has to go past it.
    struct Case { const char* what; std::wstring name; std::wstring value; std::wstring fileName;
                  std::string bytes; bool expected; };
    // A match needs both dashes and the full boundary. "-9431149156168" has one dash too few and
    // "--943114915616" lacks the last digit, so neither counts; "a--9431149156168b" does, although
    // it stands in the middle of a value.
    const Case cases[] = {
        {"nothing", L"k", L"v", L"f", "data", false},
        {"boundary without dashes", L"k", L"9431149156168", L"f", "9431149156168", false},
        {"one dash only", L"k", L"-9431149156168", L"f", "x-9431149156168", false},
        {"in a value", L"k", L"a--9431149156168b", L"f", "data", true},
        {"in file bytes", L"k", L"v", L"f", "\0\r\n--9431149156168--"s, true},
        {"in a field name", L"--9431149156168", L"v", L"f", "data", true},
        {"in a file name", L"k", L"v", L"--9431149156168.kdc", "data", true},
        {"prefix of delimiter only", L"k", L"--943114915616", L"f", "--943114915616", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiPartFormBuilder builder;
        // Harmless entries go in first, so a search that looked at just the first field or file
        // would miss the rows expected to match.
        builder.AddParameter(L"first", L"clean");
        builder.AddParameter(c.name, c.value);
        builder.AddFileBytes(L"clean.bin", QByteArray("clean"));
        builder.AddFileBytes(c.fileName, QByteArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
        EXPECT_EQ(builder.ContainsDelimiter(), c.expected);
    }

    // The built body of an empty form does contain the delimiter in its closing line. The answer
    // is still false, because the question concerns what the caller added.
    EXPECT_FALSE(MultiPartFormBuilder().ContainsDelimiter());

    // A boundary outside ASCII must be compared in the same encoding as the value: here the
    // delimiter is "--" plus one Chinese character, found between "x" and "y".
    MultiPartFormBuilder custom(L"\u6784");
    custom.AddParameter(L"k", L"x--\u6784y");
    EXPECT_TRUE(custom.ContainsDelimiter());
}
