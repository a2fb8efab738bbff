#include "OpenedFile.h"

#include <QFileInfo>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kaduhoz {

std::shared_ptr<OpenedFile> OpenedFile::Open(const QString& path, Outcome& outcome)
{
    std::shared_ptr<OpenedFile> file(new OpenedFile());
    file->m_path = path;
    outcome = Outcome::Unreadable;
#ifdef _WIN32
    // Windows opens no FIFO by a file's name: the open cannot block. The
    // handle must be of a file on disk, and of the size the path reports.
    if (!file->m_file.open(path, QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file->m_file.handle()));
    BY_HANDLE_FILE_INFORMATION information{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information))
        return {};
    if (GetFileType(handle) != FILE_TYPE_DISK || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        outcome = Outcome::NotRegular;
        return {};
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (static_cast<qint64>(size) != QFileInfo(path).size()) {
        outcome = Outcome::Replaced;
        return {};
    }
    file->m_size = size;
#else
    const QByteArray native = QFile::encodeName(path);
    struct stat named {};
    if (::stat(native.constData(), &named) != 0)
        return {};
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer; on a regular file it changes nothing and is cleared below.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return {};
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        outcome = Outcome::NotRegular;
        return {};
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_size != named.st_size) {
        ::close(fd);
        outcome = Outcome::Replaced;
        return {};
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the QFile owns the descriptor and closes it.
    if (!file->m_file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    file->m_size = static_cast<std::uint64_t>(opened.st_size);
#endif
    outcome = Outcome::Opened;
    return file;
}

OpenedFile::~OpenedFile() = default;

qint64 OpenedFile::CurrentSize() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // An open QFile asks its handle, not the path.
    return m_file.isOpen() ? m_file.size() : -1;
}

qint64 OpenedFile::ReadAt(std::uint64_t offset, char* data, qint64 count)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file.isOpen())
        return -1;
    if (static_cast<std::uint64_t>(m_file.pos()) != offset && !m_file.seek(static_cast<qint64>(offset)))
        return -1;
    qint64 done = 0;
    while (done < count) {
        const qint64 n = m_file.read(data + done, count - done);
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void OpenedFile::WillRead(std::uint64_t offset, std::uint64_t count)
{
#if defined(_WIN32) || defined(__APPLE__)
    // Their caches read ahead of a file read in order without being told.
    (void)offset;
    (void)count;
#else
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.isOpen())
        posix_fadvise(m_file.handle(), static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_WILLNEED);
#endif
}

} // namespace kaduhoz
