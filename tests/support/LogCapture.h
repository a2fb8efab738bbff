#pragma once

#include <HostServices/IHozLogger.h>

#include <QString>

#include <memory>
#include <vector>

namespace kaduhoz::test {

struct LogEntry
{
    IHozLogger::Level level;
    QString text;
};

// Installs itself as the host logger for its lifetime and records every entry.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> Entries() const;
    std::vector<QString> Texts(IHozLogger::Level level) const;
    // All entries joined, one per line: handy for "contains" checks.
    QString All() const;
    void Clear();

private:
    class Recorder;
    std::shared_ptr<Recorder> m_recorder;
    std::shared_ptr<IHozLogger> m_previous;
};

} // namespace kaduhoz::test
