#include "ToolLogger.h"

namespace kaduhoz::cli {

ToolLogger::ToolLogger(bool verbose)
    : m_echo(verbose ? std::make_unique<StderrHozLogger>() : nullptr)
{
}

void ToolLogger::LogInfo(const HozLogObject& entry)
{
    if (m_echo)
        m_echo->LogInfo(entry);
}

void ToolLogger::LogError(const HozLogObject& entry)
{
    m_errors << entry.Text();
    if (m_echo)
        m_echo->LogError(entry);
}

void ToolLogger::LogWarn(const HozLogObject& entry)
{
    if (m_echo)
        m_echo->LogWarn(entry);
}

void ToolLogger::LogDebug(const HozLogObject& entry)
{
    if (m_echo)
        m_echo->LogDebug(entry);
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
