#pragma once

#include "CommandLine.h"

#include <QString>

class QEventLoop;

namespace kaduhoz::cli {

// Asks the platform once, before any file is read or sent, whether it takes
// the token: one upload-policy request, the lightest authenticated one.
class TokenCheck
{
public:
    enum class Verdict {
        Accepted,    // any answer but 401 and 403: the token passed
        Rejected,    // 401 or 403
        Unanswered,  // no answer, or the wait was ended: the question stays open
    };
    struct Result
    {
        Verdict verdict = Verdict::Accepted;
        QString reason;  // for Rejected, the address in its loggable form
    };

    // Sets the token, the user id and the platform's address in this
    // process's library, as a worker does. The answer is awaited in `wait`:
    // quit() on it abandons the question (and the request) at once.
    static Result Run(const Options& options, QEventLoop& wait);

    TokenCheck() = delete;
};

} // namespace kaduhoz::cli
