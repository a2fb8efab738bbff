#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>
#include <QString>

namespace kaduhoz {

// The Code and Message of an S3 error document (<Error><Code>...</Code>
// <Message>...</Message>...</Error>) from the start of a storage answer.
class StorageErrorDocument
{
public:
    // Of at most the first bytes of an answer: a document cut short after
    // its Code still counts.
    static StorageErrorDocument Parse(const QByteArray& body);

    bool Found() const { return !m_code.isEmpty(); }
    QString Code() const { return m_code; }        // as received, not escaped
    QString Message() const { return m_message; }  // as received, not escaped

private:
    QString m_code;
    QString m_message;
};

} // namespace kaduhoz
