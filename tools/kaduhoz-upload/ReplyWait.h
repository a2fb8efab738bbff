#pragma once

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
    // True when the reply has finished.
    static bool Finished(const CustomReplyBase& reply, int limitMs);

    ReplyWait() = delete;
};

} // namespace kaduhoz::cli
