#pragma once

#include <QByteArray>
#include <QString>

namespace kaduhoz::test {

// Reproducible pseudo-random bytes: the same size and seed give the same bytes.
QByteArray RandomBytes(int size, unsigned seed);

// MD5 of the bytes as 32 lower-case hexadecimal digits, computed without the
// library, to check what the library sends.
QString Md5Hex(const QByteArray& bytes);

} // namespace kaduhoz::test
