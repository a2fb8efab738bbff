/*
 * Hashes with Qt's MD5 and widens the hex text; empty input has a digest too.
 */
#include "CipherUtils.h"

#include <QCryptographicHash>
#include <QString>

namespace kaduhoz {

std::wstring CipherUtils::GetBytesMd5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()).toStdWString();
}

} // namespace kaduhoz
