#pragma once

#include <support/TempFiles.h>

#include <QFile>
#include <QString>

#include <cstdint>
#include <fstream>
#include <string>

namespace kaduhoz::test {

// A sparse file of that size (zeros, no disk blocks) in the temporary
// directory; its full path, or empty when it cannot be made.
inline std::wstring SparseFile(TempFiles& files, const QString& name, qint64 size)
{
    const std::wstring path = files.Write(name, QByteArray("start"));
    QFile file(QString::fromStdWString(path));
    if (!file.resize(size))
        return std::wstring();
    return path;
}

// Bytes this process has read through read() calls so far (Linux), or -1:
// lets a test see how far a pass over a file has gone.
inline std::int64_t BytesReadByProcess()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return -1;
}

} // namespace kaduhoz::test
