#include "StorageErrorDocument.h"

#include <QXmlStreamReader>

namespace kaduhoz {

namespace {

constexpr ushort kStandIn = 0xE000;  // U+E000 + byte stands for a control byte

QString Restored(QString text)
{
    for (QChar& c : text) {
        if (c.unicode() >= kStandIn && c.unicode() < kStandIn + 0x20)
            c = QChar(static_cast<ushort>(c.unicode() - kStandIn));
    }
    return text;
}

} // namespace

StorageErrorDocument StorageErrorDocument::Parse(const QByteArray& body)
{
    StorageErrorDocument document;
    // Control characters other than tab and line ends are not XML: a lenient
    // peer's would end the parse. They stand in as private-use characters
    // until the text is out, then go back.
    QByteArray text;
    text.reserve(body.size());
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
            text += "&#x" + QByteArray::number(kStandIn + byte, 16) + ';';
        else
            text += c;
    }
    QXmlStreamReader reader(text);
    // The root element must be Error; its direct children Code and Message
    // are all that is read.
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("Error"))
        return document;
    QString code;
    QString message;
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Code"))
            code = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        else if (reader.name() == QLatin1String("Message"))
            message = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        else
            reader.skipCurrentElement();
        if (reader.hasError())
            break;
    }
    document.m_code = Restored(code);
    document.m_message = Restored(message);
    return document;
}

} // namespace kaduhoz
