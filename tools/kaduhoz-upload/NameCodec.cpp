/*
 * Carries name bytes into QString and back without losing those that are not UTF-8. For decoding,
 * Sequence either takes a whole valid sequence or refuses its first byte, and a refused byte
 * becomes one low surrogate; encoding asks KeptByte first and writes that byte back. Qt calls both
 * directions once the codec is the locale's. Text may come in pieces: the ConverterState carries
 * what one piece cut off into the next call, so the pieces of one stream must share one state.
 */
#include "NameCodec.h"

namespace kaduhoz::cli {

namespace {

// Gives U+DC80 to U+DCFF. Sequence refuses encoded surrogates, so in decoded text such a unit with
// no high surrogate before it is a kept byte.
constexpr ushort kKeptBase = 0xDC00;  // + a byte of 0x80 to 0xFF

// The length of the UTF-8 sequence at `in` (at most `left` bytes) and its
// code point; 0 when it is no valid sequence, -1 when it is the valid start
// of one cut off by the end.
int Sequence(const unsigned char* in, int left, uint* point)
{
    const unsigned char lead = in[0];
    int length = 0;
    uint value = 0;
    uint lowest = 0;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or 0xF5 to 0xFF starts no sequence.
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        // The bytes that are there have been checked by now: E0 80 at the end is refused with 0,
        // not awaited with -1.
        if (i >= left)
            return -1;
        if ((in[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (in[i] & 0x3F);
        // Overlong forms, surrogates and what is past U+10FFFF are no UTF-8.
        if (i == 1 && length == 3 && ((lead == 0xE0 && in[1] < 0xA0) || (lead == 0xED && in[1] > 0x9F)))
            return 0;
        if (i == 1 && length == 4 && ((lead == 0xF0 && in[1] < 0x90) || (lead == 0xF4 && in[1] > 0x8F)))
            return 0;
    }
    if (value < lowest)
        return 0;
    *point = value;
    return length;
}

// The point must not be a surrogate: the three-byte branch would encode it like any character.
// convertFromUnicode joins pairs and sorts out lone halves first.
void AppendUtf8(QByteArray& out, uint point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

} // namespace

void NameCodec::Install()
{
#ifndef _WIN32
    // Qt keeps every codec made for the life of the process.
    static NameCodec* codec = new NameCodec;
    QTextCodec::setCodecForLocale(codec);
#endif
}

// U+DCE9 gives 0xE9. On Windows the answer is -1 for every code, so IsUtf8 is true for any text
// there and Registrable changes nothing.
int NameCodec::KeptByte(ushort code)
{
#ifdef _WIN32
    // Names are UTF-16 there: such a surrogate is one of the name's own.
    Q_UNUSED(code);
    return -1;
#else
    return code >= kKeptBase + 0x80 && code <= kKeptBase + 0xFF ? code - kKeptBase : -1;
#endif
}

std::wstring NameCodec::Wide(const QString& text)
{
    if constexpr (sizeof(wchar_t) == 2) {
        return text.toStdWString();
    } else {
        std::wstring wide;
        wide.reserve(static_cast<size_t>(text.size()));
        for (int i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                wide += static_cast<wchar_t>(QChar::surrogateToUcs4(c, text[i + 1]));
                ++i;
            } else {
                // An unpaired surrogate keeps its number, so a kept 0xE9 goes on as 0xDCE9.
                wide += static_cast<wchar_t>(c.unicode());
            }
        }
        return wide;
    }
}

bool NameCodec::IsUtf8(const QString& text)
{
    for (const QChar c : text) {
        if (KeptByte(c.unicode()) >= 0)
            return false;
    }
    return true;
}

QString NameCodec::Registrable(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (KeptByte(c.unicode()) >= 0)
            c = QChar::ReplacementCharacter;
    }
    return out;
}

QByteArray NameCodec::name() const
{
    return QByteArrayLiteral("x-kaduhoz-utf-8-bytes");
}

int NameCodec::mibEnum() const
{
    return -4711;  // none of IANA's
}

QString NameCodec::convertToUnicode(const char* in, int length, ConverterState* state) const
{
    // A sequence cut off by the end of the last piece comes first.
    QByteArray bytes;
    if (state && state->remainingChars > 0) {
        for (int i = 0; i < state->remainingChars && i < 3; ++i)
            bytes += static_cast<char>(state->state_data[i]);
        // Cleared before decoding, or the same bytes would be put in front again next time; a
        // sequence still cut off is stored anew below.
        state->remainingChars = 0;
    }
    bytes.append(in, length);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int size = bytes.size();
    QString out;
    out.reserve(size);
    for (int i = 0; i < size;) {
        uint point = 0;
        const int taken = Sequence(data + i, size - i, &point);
        if (taken == -1 && state) {
            // At most three bytes are left here, as the longest sequence has four, so they fit
            // state_data.
            state->remainingChars = size - i;
            for (int k = 0; k < size - i; ++k)
                state->state_data[k] = data[i + k];
            break;
        }
        if (taken <= 0) {
            // Without a state a cut-off sequence lands here too, as no later piece can complete
            // it. Only one byte is passed over, so what follows is read afresh: E9 41 gives
            // U+DCE9, then "A".
            out += QChar(static_cast<ushort>(kKeptBase + data[i]));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(point)) {
            out += QChar(QChar::highSurrogate(point));
            out += QChar(QChar::lowSurrogate(point));
        } else {
            out += QChar(static_cast<ushort>(point));
        }
        i += taken;
    }
    return out;
}

QByteArray NameCodec::convertFromUnicode(const QChar* in, int length, ConverterState* state) const
{
    QByteArray out;
    out.reserve(length);
    int i = 0;
    if (state && state->remainingChars == 1) {
        // A high surrogate at the end of the last piece.
        const ushort high = static_cast<ushort>(state->state_data[0]);
        state->remainingChars = 0;
        if (length > 0 && in[0].isLowSurrogate()) {
            AppendUtf8(out, QChar::surrogateToUcs4(high, in[0].unicode()));
            i = 1;
        } else {
            // The unit at in[0], if any, is not used up: the loop below starts with it.
            out += '?';
        }
    }
    for (; i < length; ++i) {
        const ushort code = in[i].unicode();
        const int kept = KeptByte(code);
        if (kept >= 0) {
            out += static_cast<char>(kept);
        } else if (QChar::isHighSurrogate(code) && i + 1 < length && in[i + 1].isLowSurrogate()) {
            // Both halves are taken at once. The low half of U+1F480 is U+DC80, which the next
            // round would otherwise write as the kept byte 0x80.
            AppendUtf8(out, QChar::surrogateToUcs4(code, in[i + 1].unicode()));
            ++i;
        } else if (QChar::isHighSurrogate(code) && i + 1 == length && state) {
            state->remainingChars = 1;
            state->state_data[0] = code;
        } else if (QChar::isSurrogate(code)) {
            out += '?';
        } else {
            AppendUtf8(out, code);
        }
    }
    return out;
}

} // namespace kaduhoz::cli
