#include "StringUtil.h"

#include <cpprest/asyncrt_utils.h>

#include <QString>
#include <QTextCodec>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace tovi {

static_assert(std::is_same<StringUtil::StringT, utility::string_t>::value,
              "StringUtil::StringT must be the HTTP library's text type");

std::wstring StringUtil::ToWString(const std::string& utf8)
{
    // QString::fromUtf8 drops a leading U+FEFF; it is a character of the text
    // here, so decode without header detection.
    static QTextCodec* const codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const size_t limit = static_cast<size_t>((std::numeric_limits<int>::max)());
    const int length = static_cast<int>(utf8.size() < limit ? utf8.size() : limit);
    QString text = codec->toUnicode(utf8.data(), length, &state);
    // With a state the codec keeps a truncated last sequence for more input
    // that never comes: it stands for one invalid character.
    if (state.remainingChars > 0)
        text += QChar(QChar::ReplacementCharacter);
    return text.toStdWString();
}

StringUtil::StringT StringUtil::ToStringT(const QString& text)
{
    return utility::conversions::to_string_t(text.toStdString());
}

QString StringUtil::NumberText(std::optional<std::int64_t> exactSigned, std::optional<std::uint64_t> exactUnsigned,
                               double value)
{
    if (exactSigned)
        return QString::number(static_cast<qlonglong>(*exactSigned));
    if (exactUnsigned)
        return QString::number(static_cast<qulonglong>(*exactUnsigned));
    return QString::number(value, 'f', 0);
}

bool StringUtil::HasControlCharacter(const std::wstring& text)
{
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

} // namespace tovi
