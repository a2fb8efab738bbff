#include "ToolLogger.h"

#include "Console.h"

namespace kaduhoz::cli {

ToolLogger::ToolLogger(bool verbose, bool tokenSet) : m_verbose(verbose), m_tokenSet(tokenSet) {}

void ToolLogger::Echo(Level level, const HozLogObject& entry)
{
    if (!m_verbose)
        return;
    QString text = entry.Text();
    // The library leaves the value out; an empty one reads as if none was sent.
    if (text == QLatin1String("Authorization header: "))
        text += m_tokenSet ? QStringLiteral("(set)") : QStringLiteral("(none)");
    Console::Write(stderr, StderrHozLogger::FormatRecord(level, Console::Escaped(text)));
}

void ToolLogger::LogInfo(const HozLogObject& entry)
{
    Echo(Level::Info, entry);
}

void ToolLogger::LogError(const HozLogObject& entry)
{
    m_errors << entry.Text();
    Echo(Level::Error, entry);
}

void ToolLogger::LogWarn(const HozLogObject& entry)
{
    Echo(Level::Warn, entry);
}

void ToolLogger::LogDebug(const HozLogObject& entry)
{
    Echo(Level::Debug, entry);
}

void ToolLogger::Note(const QString& text)
{
    Echo(Level::Info, HozLogObject(text));
}

int ToolLogger::ErrorCount() const
{
    return m_errors.size();
}

QStringList ToolLogger::ErrorsSince(int mark) const
{
    return m_errors.mid(mark);
}

} // namespace kaduhoz::cli
