/*
 * Collects what is logged while a LogCapture lives. The constructor installs a Recorder as the
 * logger and keeps the one it replaces, which the destructor puts back. Recorder stores level and
 * text under a mutex, and the queries work on copies of its entries.
 */
#include "LogCapture.h"

#include <mutex>

namespace kaduhoz::test {

class LogCapture::Recorder : public IHozLogger
{
public:
    void LogInfo(const HozLogObject& entry) override { Add(Level::Info, entry); }
    void LogError(const HozLogObject& entry) override { Add(Level::Error, entry); }
    void LogWarn(const HozLogObject& entry) override { Add(Level::Warn, entry); }
    void LogDebug(const HozLogObject& entry) override { Add(Level::Debug, entry); }

    std::vector<LogEntry> Entries() const
    {
        // Copying under the lock lets the caller walk the result while other threads go on
        // logging.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    void Add(Level level, const HozLogObject& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({level, entry.Text()});
    }

    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
};

LogCapture::LogCapture() : m_recorder(std::make_shared<Recorder>())
{
    m_previous = IHozLogger::Install(m_recorder);
}

LogCapture::~LogCapture()
{
    // Overlapping captures must end in reverse order of their start, since each puts back the
    // logger it found.
    IHozLogger::Install(m_previous);
}

std::vector<LogEntry> LogCapture::Entries() const { return m_recorder->Entries(); }

std::vector<QString> LogCapture::Texts(IHozLogger::Level level) const
{
    std::vector<QString> texts;
    for (const LogEntry& entry : Entries())
        if (entry.level == level)
            texts.push_back(entry.text);
    return texts;
}

// Gives one line per entry, level name first, each ending in a newline; with no entries the result
// is empty.
QString LogCapture::All() const
{
    QString all;
    for (const LogEntry& entry : Entries()) {
        all += QString::fromLatin1(IHozLogger::LevelName(entry.level));
        all += QLatin1Char(' ');
        all += entry.text;
        all += QLatin1Char('\n');
    }
    return all;
}

void LogCapture::Clear() { m_recorder->Clear(); }

} // namespace kaduhoz::test
