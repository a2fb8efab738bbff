/*
 * Serves a byte array as a read-only device that refuses to go back once reading has begun.
 */
#include "OnceOnlyBody.h"

#include <cstring>
#include <utility>

namespace kaduhoz {

OnceOnlyBody::OnceOnlyBody(QByteArray bytes, QObject* parent) : QIODevice(parent), m_bytes(std::move(bytes))
{
    // Unbuffered, or QIODevice could read ahead and move m_at past the reader.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool OnceOnlyBody::seek(qint64 pos)
{
    // After 4 of 10 bytes are read, seek(4) passes and seek(0) fails.
    if (pos < 0 || pos > m_bytes.size() || (m_read && pos < m_at))
        return false;
    m_at = pos;
    return QIODevice::seek(pos);
}

qint64 OnceOnlyBody::readData(char* data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, m_bytes.size() - m_at);
    if (count <= 0)
        return 0;
    std::memcpy(data, m_bytes.constData() + m_at, static_cast<size_t>(count));
    m_at += count;
    m_read = true;
    return count;
}

} // namespace kaduhoz
