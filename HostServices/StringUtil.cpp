#include "StringUtil.h"

#include <QString>
#include <QTextCodec>

#include <limits>

namespace tovi {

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

} // namespace tovi
