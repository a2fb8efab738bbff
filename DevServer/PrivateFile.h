#pragma once

// Files only their owner may read (a TLS key, the control secret), made so
// from their first byte: the mode is given when the file is created, never
// narrowed afterwards, when another user could have opened it already.

#include <QByteArray>
#include <QString>

namespace kaduhoz {
namespace devserver {

class PrivateFile {
public:
    // Makes `dir` (and its parents) with access for the owner only; an
    // existing `dir` is narrowed to that.
    static bool MakeDir(const QString& dir, QString* error);

    // Writes `bytes` to a new file at `path`, replacing one that is there.
    static bool Write(const QString& path, const QByteArray& bytes, QString* error);

    PrivateFile() = delete;
};

}  // namespace devserver
}  // namespace kaduhoz
