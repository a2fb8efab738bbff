#pragma once

#include <QString>

#include <chrono>

class QNetworkReply;

namespace kaduhoz::cli {

// The pauses and the rule of the command's own retries (the token check and
// the callback), the same as the library's: the library's base delay doubled
// per attempt made, with jitter, and only what cannot have been acted on is
// tried again.
class RetryPause
{
public:
    // attemptsMade >= 1.
    static std::chrono::milliseconds After(int attemptsMade);
    // "1.2 s"
    static QString Text(std::chrono::milliseconds pause);
    // A refused connection, 429 or 503: the request was not acted on.
    static bool Retryable(const QNetworkReply& reply);

    RetryPause() = delete;
};

} // namespace kaduhoz::cli
