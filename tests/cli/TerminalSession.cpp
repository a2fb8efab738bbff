/*
 * Runs the upload command on a pseudo-terminal and mirrors what it prints in a TerminalScreen. The
 * constructor starts the child; from then on output is read only inside Pump, which WaitFor,
 * Resize and Finish drive, so the screen stands still between those calls. Finish reads to the end
 * and collects the exit status, and the destructor kills a child that was not collected.
 */
#include "TerminalSession.h"

#ifndef _WIN32

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kaduhoz::test {

namespace {

// Two minutes, the limit for one WaitFor or Finish, so a command that hangs fails the test instead
// of blocking it.
constexpr qint64 kGuardMs = 120000;

} // namespace

TerminalSession::TerminalSession(const Setup& setup) : m_screen(setup.columns, setup.rows)
{
    // Fed to the screen alone: these lines stand above the command's output but are not part of
    // m_raw.
    for (int i = 1; i <= setup.earlierLines; ++i)
        m_screen.Feed(QStringLiteral("$ earlier output %1\r\n").arg(i).toUtf8());
    // Everything the child needs is made before the fork: after it only
    // exec may run.
    std::vector<std::string> strings;
    if (!setup.pipeTo.isEmpty()) {
        // sh -c '"$0" "$@" | head -3' kaduhoz-upload ARGS...
        strings = {"/bin/sh", "-c", "\"$0\" \"$@\" | " + setup.pipeTo.toStdString()};
    }
    strings.push_back(KADUHOZ_UPLOAD_EXE);
    for (const QString& argument : setup.arguments)
        strings.push_back(argument.toStdString());
    std::vector<char*> argv;
    // These pointers lead into the strings, so that vector must not change from here until the
    // exec.
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings;
    for (const QString& entry : CleanEnvironment().toStringList()) {
        // Left out so that the size set on the pseudo-terminal is not overruled by the tester's
        // own environment.
        if (!entry.startsWith(QLatin1String("TERM=")) && !entry.startsWith(QLatin1String("COLUMNS="))
            && !entry.startsWith(QLatin1String("LINES=")))
            environmentStrings.push_back(entry.toStdString());
    }
    environmentStrings.push_back("TERM=xterm");
    std::vector<char*> envp;
    for (std::string& text : environmentStrings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string directory = setup.workingDir.toStdString();
    int output = -1;
    if (!setup.outputFile.isEmpty()) {
        // The descriptor closes itself on exec, while the copy that dup2 puts on standard output
        // stays open. Standard error remains on the terminal.
        output = ::open(QFile::encodeName(setup.outputFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0)
            return;
    }

    winsize size{};
    size.ws_col = static_cast<unsigned short>(setup.columns);
    size.ws_row = static_cast<unsigned short>(setup.rows);
    const pid_t child = forkpty(&m_master, nullptr, nullptr, &size);
    if (child == 0) {
        if ((output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) || (!directory.empty() && ::chdir(directory.c_str()) != 0))
            _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (output >= 0)
        ::close(output);
    if (child < 0)
        return;
    m_pid = child;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

TerminalSession::~TerminalSession()
{
    // Once Finish has collected the child its number may belong to another process, so it is not
    // signalled again.
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_master >= 0)
        ::close(m_master);
}

// True means that reading may go on, even if nothing came in time; false means the terminal is
// closed or failed.
bool TerminalSession::Pump(int waitMs)
{
    pollfd entry{m_master, POLLIN, 0};
    const int ready = ::poll(&entry, 1, waitMs);
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    char buffer[65536];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n > 0) {
        const QByteArray bytes(buffer, static_cast<int>(n));
        m_raw += bytes;
        m_screen.Feed(bytes);
        return true;
    }
    // EIO once the command and its workers have closed the terminal.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool TerminalSession::WaitFor(const std::function<bool(const TerminalScreen&)>& done)
{
    QElapsedTimer guard;
    guard.start();
    // The condition is tested before any reading, so a state already on the screen is met at once.
    while (!done(m_screen)) {
        if (m_master < 0 || guard.elapsed() > kGuardMs || !Pump(200))
            return false;
    }
    return true;
}

void TerminalSession::Resize(int columns, int rows)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGSTOP);
    int status = 0;
    // WUNTRACED makes the wait return when the child has stopped, not only when it ends.
    while (::waitpid(m_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    // Held still: what it wrote is all in the terminal now; read it at the
    // old width before the new one applies.
    for (;;) {
        pollfd entry{m_master, POLLIN, 0};
        // 300 ms without output count as drained.
        if (::poll(&entry, 1, 300) <= 0 || !Pump(0))
            break;
    }
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(m_master, TIOCSWINSZ, &size);
    // Done before the child continues, so that whatever it writes next is wrapped at the new
    // width.
    m_screen.SetColumns(columns);
    ::kill(m_pid, SIGCONT);
}

void TerminalSession::Signal(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

int TerminalSession::Finish()
{
    QElapsedTimer guard;
    guard.start();
    // Reading on matters as much as waiting: a child whose terminal buffer is full would block and
    // never exit.
    while (m_master >= 0 && guard.elapsed() < kGuardMs && Pump(200)) {
    }
    if (m_pid > 0 && !m_ended) {
        // Past the limit the child is killed, or the wait below might not return.
        if (guard.elapsed() >= kGuardMs)
            ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_ended = true;
        // An end by a signal gives -1. With a pipe the status is the shell's, which is that of the
        // last command in the pipe.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_status;
}

} // namespace kaduhoz::test

#endif
