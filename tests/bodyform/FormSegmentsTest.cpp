/*
 * Checks that BuildSegments cuts a form body into pieces which, joined in order, equal what Build
 * writes, and that BuildSize gives the same length. Text and file pieces alternate, starting and
 * ending with text, so n files give 2n + 1 pieces and file i is at index 2i + 1. File pieces share
 * the caller's QByteArray data through Qt's implicit sharing, which the tests prove by comparing
 * data pointers. A table of cases drives the general check, and the later tests cover exact bytes,
 * lifetime and repeated calls.
 */
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using kaduhoz::MultiPartFormBuilder;
using kaduhoz::test::RandomBytes;

namespace {

// The length is passed explicitly because the text may hold NUL bytes, at which the one-argument
// constructor would stop.
QByteArray Bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

QByteArray Built(const MultiPartFormBuilder& builder)
{
    QByteArray out;
    builder.Build(out);
    return out;
}

QByteArray Joined(const std::vector<QByteArray>& segments)
{
    QByteArray joined;
    for (const QByteArray& segment : segments)
        joined.append(segment);
    return joined;
}

struct Case
{
    // Names the case in failure output through SCOPED_TRACE; it has no effect on the form.
    const char* what;
    std::wstring boundary;
    std::vector<std::pair<std::wstring, std::wstring>> fields;
    std::vector<std::pair<std::wstring, QByteArray>> files;
    bool filesFirst = false;  // fields added after the files
};

// Adds fields and files in the order the case asks for. Because the general check compares the
// pieces with Build on the same builder, both orders go through the same assertions.
std::unique_ptr<MultiPartFormBuilder> Make(const Case& c)
{
    auto builder = std::make_unique<MultiPartFormBuilder>(c.boundary);
    const auto addFields = [&] {
        for (const auto& field : c.fields)
            builder->AddParameter(field.first, field.second);
    };
    if (!c.filesFirst)
        addFields();
    for (const auto& file : c.files)
        builder->AddFileBytes(file.first, file.second);
    if (c.filesFirst)
        addFields();
    return builder;
}

// The table covers zero, one and two or more files, since the number of pieces depends on that: no
// file gives one piece, one gives three and two give five. Empty files are included because they
// still need a piece of their own, or the indexes of the later ones would shift.
std::vector<Case> Cases()
{
    return {
        {"empty", L"9431149156168", {}, {}},
        {"fields only", L"9431149156168", {{L"key", L"objects/k"}, {L"policy", L"p"}, {L"x-sig", L"a%2Fb"}}, {}},
        {"one file only", L"9431149156168", {}, {{L"a.txt", QByteArray("hi")}}},
        {"files only", L"9431149156168", {}, {{L"one.bin", QByteArray("1")}, {L"two.bin", QByteArray("22")}}},
        {"fields and a file", L"9431149156168", {{L"key", L"v"}}, {{L"a.txt", QByteArray("hi")}}},
        {"fields after files", L"B", {{L"key", L"objects/k"}, {L"policy", L"p"}},
         {{L"one.bin", QByteArray("1")}, {L"two.bin", QByteArray("2")}}, true},
        {"escapes in names", L"b", {{L"a\"b\r\nc", L"line1\r\nline2 \"q\""}, {L"\u6a21\u578b", L"\u6784\u4ef6"}},
         {{L"x\"; filename=\"y\r\nX-Injected: 1", QByteArray("payload")}, {L"\u6784\u4ef6.kdc", QByteArray("x")}}},
        {"empty names, values and files", L"b", {{L"", L""}, {L"k", L""}},
         {{L"", QByteArray()}, {L"empty.bin", QByteArray("")}, {L"f", QByteArray("f")}}},
        {"3 MiB binary file", L"zz", {{L"key", L"k"}},
         {{L"big.bin", RandomBytes(3 * 1024 * 1024 + 7, 20250314)}}},
        {"binary holding CRLF and dashes", L"b", {{L"k", L"v"}},
         {{L"f", Bytes("\0\r\n\"%22\\--c\xff\xfe\r\n"s)}}},
        {"custom boundary", L"----WebKitFormBoundary7MA4YWxk", {{L"k", L"v"}},
         {{L"f.bin", QByteArray("data")}}},
    };
}

} // namespace

// The pieces are Build's body exactly, and every file piece is the caller's
// own array, not a copy: that is what spares a second copy of a large file.
TEST(FormSegments, JoinedSegmentsAreBuildsBodyAndFilesAreSharedNotCopied)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const auto builder = Make(c);
        const QByteArray built = Built(*builder);
        const std::vector<QByteArray> segments = builder->BuildSegments();

        // ASSERT guards the indexing below, which relies on this exact count.
        ASSERT_EQ(segments.size(), 2 * c.files.size() + 1);
        EXPECT_TRUE(Joined(segments) == built);  // whole comparison; no dump of 3 MiB on failure
        EXPECT_EQ(Joined(segments).size(), built.size());
        EXPECT_EQ(builder->BuildSize(), static_cast<qint64>(built.size()));

        for (std::size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE(i);
            const QByteArray& file = segments[2 * i + 1];
            // Equal pointers mean shared storage. Both sides use constData, which does not detach;
            // a non-const data() call could copy the array and make the comparison fail.
            EXPECT_EQ(file.constData(), c.files[i].second.constData());
            EXPECT_EQ(file.size(), c.files[i].second.size());
        }
        // The text pieces hold no file bytes: they stay small whatever the files.
        for (std::size_t i = 0; i < segments.size(); i += 2)
            EXPECT_LT(segments[i].size(), 1024);
    }
}

TEST(FormSegments, WorkedExampleSplitsAroundTheFile)
{
    MultiPartFormBuilder builder;
    builder.AddParameter(L"key", L"v");
    builder.AddFileBytes(L"a.txt", QByteArray("hi"));

    // The sizes add up as 188 bytes of text before the file, 2 for "hi" and 19 after it: a CRLF
    // plus the 17-byte closing line. That makes 209.
    const std::vector<QByteArray> segments = builder.BuildSegments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].toStdString(),
              "--9431149156168\r\n"
              "Content-Disposition: form-data; name=\"key\"\r\n"
              "\r\n"
              "v\r\n"
              "--9431149156168\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n");
    EXPECT_EQ(segments[1].toStdString(), "hi");
    EXPECT_EQ(segments[2].toStdString(), "\r\n--9431149156168--");
    EXPECT_EQ(builder.BuildSize(), 209);

    // Without fields or files the single piece is the closing line: two dashes, "x" and two
    // dashes, so 5 bytes.
    EXPECT_EQ(MultiPartFormBuilder(L"x").BuildSegments(), std::vector<QByteArray>{QByteArray("--x--")});
    EXPECT_EQ(MultiPartFormBuilder(L"x").BuildSize(), 5);
}

// The pieces hold their own references: they stay whole after the builder
// and the caller's array are gone, and do not follow later changes of it.
TEST(FormSegments, SegmentsOutliveTheBuilderAndTheCallersArray)
{
    std::vector<QByteArray> segments;
    QByteArray expected;
    {
        QByteArray bytes = RandomBytes(64 * 1024, 20250314);
        auto builder = std::make_unique<MultiPartFormBuilder>(L"b");
        builder->AddParameter(L"k", L"v");
        builder->AddFileBytes(L"f", bytes);
        // Build writes into an array of its own, so this copy is unaffected by what happens to the
        // caller's bytes below.
        expected = Built(*builder);
        segments = builder->BuildSegments();
        // Confirms that storage really is shared at this point; otherwise the changes below would
        // prove nothing about the pieces.
        EXPECT_EQ(segments[1].constData(), bytes.constData());
        builder.reset();
        bytes[0] = static_cast<char>(bytes[0] ^ 0xff);  // detaches the caller's array
        bytes.append("more");
    }
    EXPECT_TRUE(Joined(segments) == expected);
}

TEST(FormSegments, BuildingSegmentsLeavesTheBuilderUnchanged)
{
    MultiPartFormBuilder builder(L"b");
    // The file is added before the field, so a call that reordered the stored parts would have
    // something to disturb.
    builder.AddFileBytes(L"f", QByteArray("1"));
    builder.AddParameter(L"k", L"v");
    const QByteArray before = Built(builder);

    const std::vector<QByteArray> first = builder.BuildSegments();
    const std::vector<QByteArray> second = builder.BuildSegments();
    EXPECT_EQ(first, second);
    EXPECT_EQ(Built(builder), before);
    EXPECT_FALSE(builder.ContainsDelimiter());
}
