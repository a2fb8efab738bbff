#pragma once

#include "CliProcess.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kaduhoz::test {

#ifndef _WIN32
// A kaduhoz-upload run that the test steers while it goes on: wait for a line
// on its standard output or error, then signal it or close its output.
// Standard output goes through a FIFO that this side reads, so that closing
// it leaves the command with a pipe nobody reads, as `| head` would.
class UploadProcess
{
public:
    enum class Channel { Output, Error };

    explicit UploadProcess(const QStringList& arguments,
                           const QProcessEnvironment& environment = CleanEnvironment());
    ~UploadProcess();  // kills it if it still runs

    bool Started() const { return m_started; }
    qint64 Pid() const { return m_process.processId(); }
    // Reads until a line matches; false when the process ended first (or
    // after a guard of two minutes).
    bool WaitForLine(const QRegularExpression& pattern, Channel channel = Channel::Output);
    QString OutSoFar() const { return QString::fromUtf8(m_out); }
    QString ErrSoFar() const { return QString::fromUtf8(m_err); }
    void Signal(int signal);
    // Closes the reading end of the command's standard output.
    void CloseOutput();
    ProcessResult Finish();

private:
    void Pump(int waitMs);

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_outFd = -1;
    QByteArray m_out;
    QByteArray m_err;
    int m_scanned[2] = {0, 0};  // bytes of each already matched line by line
    bool m_started = false;
};
#endif

} // namespace kaduhoz::test
