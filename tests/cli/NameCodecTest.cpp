// The command's locale codec: names that are UTF-8 read as UTF-8, every byte
// of one that is not kept and written back as it was, whole or in pieces.

#include "NameCodec.h"

#include <gtest/gtest.h>

#include <QTextDecoder>
#include <QTextEncoder>

#include <memory>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32
// Windows names are UTF-16: the codec is not put in place there.

using cli::NameCodec;

QTextCodec* Codec()
{
    NameCodec::Install();
    QTextCodec* codec = QTextCodec::codecForName("x-kaduhoz-utf-8-bytes");
    return codec;
}

TEST(NameCodec, KeepsEveryByteThatIsNotUtf8AndReadsTheRestAsUtf8)
{
    QTextCodec* const before = QTextCodec::codecForLocale();
    QTextCodec* const codec = Codec();
    QTextCodec::setCodecForLocale(before);
    ASSERT_NE(codec, nullptr);
    struct Case { const char* what; QByteArray bytes; int kept; bool utf8; };
    const std::vector<Case> cases = {
        {"ASCII", "part0.kdc", 0, true},
        {"UTF-8 of two, three and four bytes", "\xc3\xa9\xe6\x9e\x84\xf0\x9f\x98\x80", 0, true},
        {"Latin-1", "plan\xe9.kdc", 1, false},
        {"a lone continuation byte", "a\x80z", 1, false},
        {"a sequence cut short", "a\xe6\x9e", 2, false},
        {"an overlong slash", "\xc0\xaf", 2, false},
        {"an overlong three-byte form", "\xe0\x80\xaf", 3, false},
        {"a surrogate written as UTF-8", "\xed\xa0\x80", 3, false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 4, false},
        {"bytes never in UTF-8", "\xfe\xff", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString text = codec->toUnicode(c.bytes);
        int kept = 0;
        for (const QChar ch : text)
            kept += NameCodec::KeptByte(ch.unicode()) >= 0 ? 1 : 0;
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(NameCodec::IsUtf8(text), c.utf8);
        EXPECT_EQ(codec->fromUnicode(text), c.bytes);
        if (c.utf8) {
            EXPECT_EQ(text, QString::fromUtf8(c.bytes));
        }
        // Fed a byte at a time, as a stream would be, then a line feed: a
        // sequence cut short waits for what follows, and is kept once that
        // shows it is none.
        std::unique_ptr<QTextDecoder> decoder(codec->makeDecoder());
        QString pieces;
        for (const char byte : c.bytes + '\n')
            pieces += decoder->toUnicode(&byte, 1);
        EXPECT_EQ(codec->fromUnicode(pieces), c.bytes + '\n');
        // What the library is handed keeps them too, and what is registered is UTF-8.
        EXPECT_EQ(QString::fromStdWString(NameCodec::Wide(text)), text);
        EXPECT_TRUE(NameCodec::IsUtf8(NameCodec::Registrable(text)));
        EXPECT_EQ(NameCodec::Registrable(text).count(QChar::ReplacementCharacter), c.kept);
    }
}

TEST(NameCodec, WritesAPairSplitBetweenPiecesWhole)
{
    QTextCodec* const before = QTextCodec::codecForLocale();
    QTextCodec* const codec = Codec();
    QTextCodec::setCodecForLocale(before);
    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");
    std::unique_ptr<QTextEncoder> encoder(codec->makeEncoder());
    QByteArray bytes = encoder->fromUnicode(smile.left(1));
    bytes += encoder->fromUnicode(smile.mid(1));
    EXPECT_EQ(bytes, QByteArray("\xf0\x9f\x98\x80"));
    // A half of another pair alone has no byte to give.
    EXPECT_EQ(codec->fromUnicode(QString(QChar(0xD800))), QByteArray("?"));
}

#endif

} // namespace
} // namespace kaduhoz::test
