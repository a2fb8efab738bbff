/*
 * Makes folders and files for one owner: by mode bits set at creation on POSIX systems, by
 * inherited access lists and Qt permissions on Windows. Both methods return false with a message
 * in *error, which must point to a string.
 */
#include "PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kaduhoz {
namespace devserver {

bool PrivateFile::MakeDir(const QString& dir, QString* error)
{
    const QString parent = QFileInfo(dir).absolutePath();
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(parent));
        return false;
    }
#ifdef _WIN32
    // Files inherit the folder's access list; a user's own folders are theirs.
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(dir));
        return false;
    }
    return true;
#else
    const QByteArray path = QFile::encodeName(dir);
    // An existing path is narrowed by chmod; if that fails too, errno holds its reason for the
    // message.
    if (::mkdir(path.constData(), 0700) != 0
        && (errno != EEXIST || ::chmod(path.constData(), 0700) != 0)) {
        *error = QStringLiteral("cannot create %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
#endif
}

bool PrivateFile::Write(const QString& path, const QByteArray& bytes, QString* error)
{
#ifdef _WIN32
    QFile file(path);
    // NewOnly refuses an existing file, so the old one goes first.
    QFile::remove(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The flush brings out errors, such as a full disk, that buffering would hide until close.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        file.close();
        QFile::remove(path);
        return false;
    }
    return true;
#else
    // A file left by an earlier server keeps its mode when truncated: it goes,
    // and the new one is made with the owner's bits only.
    const QByteArray name = QFile::encodeName(path);
    // Takes the code as an argument because close and unlink may change errno before the message
    // is built.
    auto fail = [&](int code) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code)));
        return false;
    };
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        return fail(errno);
    }
    // O_EXCL fails if the name has come back since the unlink, even as a symbolic link; O_CLOEXEC
    // keeps the descriptor from programs started later.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errno);
    }
    // One write may take less than asked: after 600 of 1000 bytes the next starts at 600.
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of zero bytes sets no errno, so a full disk is reported.
            const int code = written < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(name.constData());
            return fail(code);
        }
        done += written;
    }
    // Some file systems report a failed write only here.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(name.constData());
        return fail(code);
    }
    return true;
#endif
}

}  // namespace devserver
}  // namespace kaduhoz
