#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kaduhoz::cli {

// Turns SIGINT, SIGTERM, SIGHUP and SIGPIPE into calls on the event loop:
// the handler only writes the signal's number into a pipe, which a socket
// notifier reads on the host's thread. Without it (Windows) nothing is
// watched and the signals keep their defaults. One watch at a time is
// installed: the handlers write to the pipe of the last one made.
class SignalWatch
{
public:
    using Handler = std::function<void(int signal)>;

    explicit SignalWatch(Handler handler);
    // Restores the default dispositions, but SIGPIPE stays ignored: a write to
    // a closed output then fails (Console::StdoutClosed) instead of ending the
    // process before its clean-up.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Puts the handlers (back) in place. Starting a QProcess sets SIGPIPE to
    // be ignored, once per process: call this again after the first start.
    void Install();

    // 128 plus the signal's number, as a shell reports it.
    static int ExitStatus(int signal);
    // "SIGINT", ...
    static const char* Name(int signal);

private:
    void Drain();
    static void OnSignal(int signal);

    Handler m_handler;
    int m_pipe[2] = {-1, -1};                     // the handler writes, the notifier reads
    std::unique_ptr<QSocketNotifier> m_notifier;  // on the pipe's reading end
};

} // namespace kaduhoz::cli
