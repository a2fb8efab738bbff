#pragma once

class QEventLoop;

namespace kaduhoz {
class CustomReplyBase;
}

namespace kaduhoz::cli {

// Runs the calling thread's event loop until an asynchronous reply of the
// library has finished, or for at most `limitMs`; the reply's own time-out
// normally ends it first.
class ReplyWait
{
public:
    // True when the reply has finished. The wait runs `loop` when given, so
    // that its owner can end the wait early with quit().
    static bool Finished(const CustomReplyBase& reply, int limitMs, QEventLoop* loop = nullptr);

    ReplyWait() = delete;
};

} // namespace kaduhoz::cli
