#pragma once

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <string>

namespace kaduhoz::cli {

// File names and arguments as the system's bytes. Read as UTF-8, a name
// that is not (Latin-1 "plan\xe9.kdc") would lose its bytes to U+FFFD and
// name no file at all. This codec, put in place as the locale's, keeps each
// byte that is not UTF-8 as the unpaired surrogate U+DC80 + byte and writes
// it back as that byte, so such a name is found, opened and handed on as it
// is. Console::Escaped shows those bytes as "\xE9".
class NameCodec : public QTextCodec
{
public:
    // Makes the codec (once) and sets it as the locale's. Not on Windows,
    // whose names are UTF-16 already.
    static void Install();

    // The text as the library takes a path: UTF-32 on POSIX, with the
    // unpaired surrogates kept (QString::toStdWString would make them U+FFFD).
    static std::wstring Wide(const QString& text);
    // True when the text holds no byte that is not UTF-8.
    static bool IsUtf8(const QString& text);
    // The text with each such byte as U+FFFD: what can be registered.
    static QString Registrable(const QString& text);
    // The byte kept for `code`, or -1 when it keeps none.
    static int KeptByte(ushort code);

    QByteArray name() const override;
    int mibEnum() const override;

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override;
    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState* state) const override;
};

} // namespace kaduhoz::cli
