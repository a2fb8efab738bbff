/*
 * Carries a signal from its handler to m_handler on the event loop through a non-blocking pipe.
 * The constructor makes the pipe, then the notifier, and only then lets Install() publish the
 * writing end and set the dispositions. OnSignal() is static and has no object to ask, so it finds
 * that end in g_signalPipe; Drain() empties the other one. The destructor resets the dispositions
 * before it closes the pipe.
 */
#include "SignalWatch.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kaduhoz::cli {

namespace {

#ifndef _WIN32
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The writing end of the pipe of the watch in place; -1 for none. Lock-free,
// so the handler may read it.
std::atomic<int> g_signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
#endif

} // namespace

void SignalWatch::OnSignal(int signal)
{
#ifndef _WIN32
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Non-blocking: a full pipe loses a repeat, never blocks the handler.
    const int fd = g_signalPipe.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
#else
    Q_UNUSED(signal);
#endif
}

SignalWatch::SignalWatch(Handler handler) : m_handler(std::move(handler))
{
#ifndef _WIN32
    if (::pipe(m_pipe) != 0)
        return;
    for (int fd : m_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Drain(); });
#endif
    Install();
}

void SignalWatch::Install()
{
#ifndef _WIN32
    // Without a notifier nothing would read the pipe, so after a failed pipe() the signals keep
    // their dispositions.
    if (!m_notifier)
        return;
    g_signalPipe.store(m_pipe[1]);
    struct sigaction action {};
    action.sa_handler = &SignalWatch::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
#endif
}

SignalWatch::~SignalWatch()
{
#ifndef _WIN32
    for (int signal : kSignals)
        std::signal(signal, signal == SIGPIPE ? SIG_IGN : SIG_DFL);
    int mine = m_pipe[1];
    // Cleared only if it still names this pipe: a watch made later has stored its own end, which
    // must stay.
    g_signalPipe.compare_exchange_strong(mine, -1);
    m_notifier.reset();
    for (int& fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

void SignalWatch::Drain()
{
#ifndef _WIN32
    unsigned char byte = 0;
    // Signals that arrive close together may share one activation; the read fails once the pipe is
    // empty, which ends the loop.
    while (::read(m_pipe[0], &byte, 1) == 1) {
        if (m_handler)
            m_handler(byte);
    }
#endif
}

int SignalWatch::ExitStatus(int signal)
{
    return 128 + signal;
}

const char* SignalWatch::Name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifndef _WIN32
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
#endif
    default:
        return "signal";
    }
}

} // namespace kaduhoz::cli
