#pragma once

#include <HostServices/IHozLogger.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

namespace kaduhoz::cli {

// The logger the command installs in the library: it keeps the error entries
// of the file under way (the library reports why an upload or a blocking
// callback failed only there), hands each retry's warning to the session, and
// with --verbose writes every entry to standard error, control characters
// escaped.
class ToolLogger : public IHozLogger
{
public:
    // `tokenSet` says whether a token is sent, for the entry about the
    // Authorization header, whose value is never written.
    ToolLogger(bool verbose, bool tokenSet);

    void LogInfo(const HozLogObject& entry) override;
    void LogError(const HozLogObject& entry) override;
    void LogWarn(const HozLogObject& entry) override;
    void LogDebug(const HozLogObject& entry) override;

    // An entry of the command's own, shown only with --verbose.
    void Note(const QString& text);

    // The most error entries kept: a file that fails again and again keeps
    // the latest ones, never an unbounded list.
    static constexpr int kKeptErrors = 64;

    // Error entries are numbered from 0; ErrorsSince(mark) gives those kept
    // of the ones written after ErrorCount() returned `mark`. Forget() drops
    // what is kept, at the start of each file.
    int ErrorCount() const;
    QStringList ErrorsSince(int mark) const;
    void Forget();

    // Called with each warning of the library that announces a retry.
    void SetRetryHandler(std::function<void(const QString& entry)> handler);

private:
    void Echo(Level level, const HozLogObject& entry);

    bool m_verbose;
    bool m_tokenSet;
    mutable std::mutex m_mutex;  // entries may come from the library's threads
    QStringList m_errors;        // the last kKeptErrors at most
    int m_errorCount = 0;        // written since the last Forget()
    std::function<void(const QString&)> m_onRetry;
};

} // namespace kaduhoz::cli
