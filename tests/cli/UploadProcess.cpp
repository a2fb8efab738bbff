#include "UploadProcess.h"

#ifndef _WIN32

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kaduhoz::test {

UploadProcess::UploadProcess(const QStringList& arguments, const QProcessEnvironment& environment)
{
    const QString fifo = m_dir.filePath(QStringLiteral("stdout"));
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        return;
    // Opened for reading first, without waiting: the child's open for
    // writing then finds a reader.
    m_outFd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_outFd < 0)
        return;
    m_process.setProgram(QStringLiteral(KADUHOZ_UPLOAD_EXE));
    m_process.setArguments(arguments);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(fifo);
    m_process.start();
    m_started = m_process.waitForStarted();
    if (m_started)
        m_process.closeWriteChannel();
}

UploadProcess::~UploadProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
    if (m_outFd >= 0)
        ::close(m_outFd);
}

void UploadProcess::Pump(int waitMs)
{
    if (m_outFd >= 0) {
        pollfd entry{m_outFd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) > 0) {
            char buffer[65536];
            const ssize_t n = ::read(m_outFd, buffer, sizeof buffer);
            if (n > 0)
                m_out.append(buffer, static_cast<int>(n));
        }
    }
    m_process.waitForReadyRead(m_outFd >= 0 ? 0 : waitMs);
    m_err += m_process.readAllStandardError();
}

bool UploadProcess::WaitForLine(const QRegularExpression& pattern, Channel channel)
{
    QByteArray& text = channel == Channel::Output ? m_out : m_err;
    int& scanned = m_scanned[channel == Channel::Output ? 0 : 1];
    QElapsedTimer guard;
    guard.start();
    for (;;) {
        for (;;) {
            const int end = text.indexOf('\n', scanned);
            if (end < 0)
                break;
            const QString line = QString::fromUtf8(text.mid(scanned, end - scanned));
            scanned = end + 1;
            if (pattern.match(line).hasMatch())
                return true;
        }
        if (m_process.state() == QProcess::NotRunning || guard.elapsed() > 120000)
            return false;
        Pump(20);
    }
}

void UploadProcess::Signal(int signal)
{
    ::kill(static_cast<pid_t>(m_process.processId()), signal);
}

void UploadProcess::CloseOutput()
{
    if (m_outFd >= 0)
        ::close(m_outFd);
    m_outFd = -1;
}

ProcessResult UploadProcess::Finish()
{
    ProcessResult result;
    result.started = m_started;
    if (!m_started)
        return result;
    QElapsedTimer guard;
    guard.start();
    while (m_process.state() != QProcess::NotRunning && guard.elapsed() < 120000) {
        Pump(20);
        m_process.waitForFinished(0);
    }
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
    // What is left in the FIFO once the writer is gone.
    for (int i = 0; i < 1000 && m_outFd >= 0; ++i) {
        char buffer[65536];
        const ssize_t n = ::read(m_outFd, buffer, sizeof buffer);
        if (n > 0)
            m_out.append(buffer, static_cast<int>(n));
        else if (n < 0 && errno == EAGAIN)
            continue;
        else
            break;
    }
    result.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    // On a crash QProcess gives the signal's number as the code.
    result.signal = m_process.exitStatus() == QProcess::CrashExit ? m_process.exitCode() : 0;
    result.out = m_out;
    result.err = m_err + m_process.readAllStandardError();
    return result;
}

} // namespace kaduhoz::test

#endif
