#pragma once

#include <HostServices/IHozLogger.h>

#include <QString>
#include <QStringList>

#include <memory>

namespace kaduhoz::cli {

// The logger the command installs in the library: it keeps every error
// entry, because the library reports why an upload or a blocking callback
// failed only there, and with --verbose writes every entry to standard error.
class ToolLogger : public IHozLogger
{
public:
    explicit ToolLogger(bool verbose);

    void LogInfo(const HozLogObject& entry) override;
    void LogError(const HozLogObject& entry) override;
    void LogWarn(const HozLogObject& entry) override;
    void LogDebug(const HozLogObject& entry) override;

    // Error entries are numbered from 0; ErrorsSince(mark) gives those written
    // after ErrorCount() returned `mark`.
    int ErrorCount() const;
    QStringList ErrorsSince(int mark) const;

private:
    std::unique_ptr<StderrHozLogger> m_echo;  // only with --verbose
    QStringList m_errors;
};

} // namespace kaduhoz::cli
