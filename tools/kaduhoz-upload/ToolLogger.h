#pragma once

#include <HostServices/IHozLogger.h>

#include <QString>
#include <QStringList>

namespace kaduhoz::cli {

// The logger the command installs in the library: it keeps every error
// entry, because the library reports why an upload or a blocking callback
// failed only there, and with --verbose writes every entry to standard error,
// control characters escaped.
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

    // Error entries are numbered from 0; ErrorsSince(mark) gives those written
    // after ErrorCount() returned `mark`.
    int ErrorCount() const;
    QStringList ErrorsSince(int mark) const;

private:
    void Echo(Level level, const HozLogObject& entry);

    bool m_verbose;
    bool m_tokenSet;
    QStringList m_errors;
};

} // namespace kaduhoz::cli
