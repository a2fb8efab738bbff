#pragma once

#include "CliProcess.h"
#include "TerminalScreen.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace kaduhoz::test {

#ifndef _WIN32
// kaduhoz-upload on a pseudo terminal that the test steers while it runs:
// wait for what the screen shows, resize it, signal the command. Standard
// error is always the terminal; standard output too, a file, or a pipe into
// another program on the terminal.
class TerminalSession
{
public:
    struct Setup
    {
        QStringList arguments;
        int columns = 120;
        int rows = 30;
        QString workingDir;
        QString outputFile;  // empty: standard output is the terminal too
        // A shell command that standard output goes to ("head -3"), on the
        // same terminal; empty: none.
        QString pipeTo;
        // Lines on the screen before the command starts, as in a terminal in use.
        int earlierLines = 0;
    };

    explicit TerminalSession(const Setup& setup);
    ~TerminalSession();  // kills the command if it still runs
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    bool Started() const { return m_pid > 0; }
    // Reads until the screen satisfies `done`; false when the command ended
    // first (or after a guard of two minutes).
    bool WaitFor(const std::function<bool(const TerminalScreen&)>& done);
    // The terminal's new size, as a window manager sets it: the command
    // learns it by SIGWINCH. It is held still meanwhile (SIGSTOP), so every
    // byte it wrote before is read at the old width.
    void Resize(int columns, int rows);
    void Signal(int signal);
    // Reads to the end; the exit status, -1 when it did not exit.
    int Finish();

    const TerminalScreen& Screen() const { return m_screen; }
    QString Raw() const { return QString::fromUtf8(m_raw); }

private:
    // Reads what is there within `waitMs`; false at the end of the output.
    bool Pump(int waitMs);

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_ended = false;
    int m_status = -1;
    QByteArray m_raw;
    TerminalScreen m_screen;
};
#endif

} // namespace kaduhoz::test
