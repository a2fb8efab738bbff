/*
 * Creates files inside a QTemporaryDir, which deletes its contents when destroyed; a file that
 * cannot be opened or written throws.
 */
#include "TempFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace kaduhoz::test {

TempFiles::TempFiles()
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
}

std::wstring TempFiles::Write(const QString& name, const QByteArray& bytes)
{
    const QString path = Path(name);
    // A name such as a/b.bin needs its folder first, since QFile does not create one.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path.toStdWString();
}

QString TempFiles::Path(const QString& name) const { return m_dir.filePath(name); }

QString TempFiles::Root() const { return m_dir.path(); }

} // namespace kaduhoz::test
