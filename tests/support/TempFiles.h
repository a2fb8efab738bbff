#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <string>

namespace kaduhoz::test {

// A temporary directory that holds files made by a test; removed with it.
class TempFiles
{
public:
    TempFiles();

    // Writes the bytes to a file of that name and returns its full path.
    std::wstring Write(const QString& name, const QByteArray& bytes);
    QString Path(const QString& name) const;
    QString Root() const;

private:
    QTemporaryDir m_dir;
};

} // namespace kaduhoz::test
