/*
 * Makes repeatable test input and the checksum to expect for it.
 */
#include "TestData.h"

#include <QCryptographicHash>

#include <random>

namespace kaduhoz::test {

QByteArray RandomBytes(int size, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed.
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random() & 0xFF);
    return bytes;
}

QString Md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace kaduhoz::test
