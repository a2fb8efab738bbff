/*
 * Keeps the latest error entries and passes retry warnings on; each entry also goes through
 * Echo(), which writes it only when verbose. A caller takes ErrorCount() before a step and hands
 * it to ErrorsSince() afterwards to get that step's errors. m_mutex guards the list and its count
 * together.
 */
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
    {
        // The lock ends before Echo(), so a slow standard error does not keep m_mutex taken.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_errors << entry.Text();
        if (m_errors.size() > kKeptErrors)
            m_errors.removeFirst();
        ++m_errorCount;
    }
    Echo(Level::Error, entry);
}

void ToolLogger::LogWarn(const HozLogObject& entry)
{
    const QString text = entry.Text();
    // Only the entry's opening word marks a retry; the handler runs on the logging thread, verbose
    // or not.
    if (m_onRetry && text.startsWith(QLatin1String("retrying ")))
        m_onRetry(text);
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
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorCount;
}

QStringList ToolLogger::ErrorsSince(int mark) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The first kept entry is number m_errorCount - m_errors.size().
    const int dropped = m_errorCount - m_errors.size();
    // After 70 errors 64 are kept and 6 dropped: mark 68 gives mid(62), the last two; mark 3 is
    // older than the list and gives all 64.
    return m_errors.mid(qMax(0, mark - dropped));
}

void ToolLogger::Forget()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.clear();
    m_errorCount = 0;
}

void ToolLogger::SetRetryHandler(std::function<void(const QString& entry)> handler)
{
    m_onRetry = std::move(handler);
}

} // namespace kaduhoz::cli
