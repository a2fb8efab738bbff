#include "StorageErrorDocument.h"

#include <QXmlStreamReader>

namespace kaduhoz {

StorageErrorDocument StorageErrorDocument::Parse(const QByteArray& body)
{
    StorageErrorDocument document;
    QXmlStreamReader reader(body);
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
    document.m_code = code;
    document.m_message = message;
    return document;
}

} // namespace kaduhoz
