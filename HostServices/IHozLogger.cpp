/*
 * Keeps one process-wide logger and supplies the default that writes to standard error. Get() and
 * Install() reach the same pointer under one mutex, and the default logger takes that mutex again
 * for its output, so no caller may hold it while logging.
 */
#include "IHozLogger.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace kaduhoz {

namespace {

std::mutex& LoggerMutex()
{
    // Built on first use, so logging works even from another file's static initializer.
    static std::mutex mutex;
    return mutex;
}

// Never destroyed, so entries written during static destruction still land.
std::shared_ptr<IHozLogger>& InstalledLogger()
{
    static auto* logger = new std::shared_ptr<IHozLogger>(std::make_shared<StderrHozLogger>());
    return *logger;
}

} // namespace

IHozLogger::~IHozLogger() = default;

IHozLogger* IHozLogger::Get()
{
    std::lock_guard<std::mutex> lock(LoggerMutex());
    // The lock covers only this read. The raw pointer owns nothing, so it stays valid only while
    // the installed logger is kept alive.
    return InstalledLogger().get();
}

std::shared_ptr<IHozLogger> IHozLogger::Install(std::shared_ptr<IHozLogger> logger)
{
    if (!logger)
        logger = std::make_shared<StderrHozLogger>();
    std::lock_guard<std::mutex> lock(LoggerMutex());
    std::swap(InstalledLogger(), logger);
    // After the swap this holds the previous logger, so the caller decides when it is destroyed.
    return logger;
}

const char* IHozLogger::LevelName(Level level)
{
    switch (level) {
    case Level::Info: return "INFO";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Debug: return "DEBUG";
    }
    return "INFO";
}

void StderrHozLogger::LogInfo(const HozLogObject& entry) { Write(Level::Info, entry); }
void StderrHozLogger::LogError(const HozLogObject& entry) { Write(Level::Error, entry); }
void StderrHozLogger::LogWarn(const HozLogObject& entry) { Write(Level::Warn, entry); }
void StderrHozLogger::LogDebug(const HozLogObject& entry) { Write(Level::Debug, entry); }

QByteArray StderrHozLogger::FormatRecord(Level level, const QString& text)
{
    QByteArray record = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8();
    record += ' ';
    record += LevelName(level);
    record += ' ';
    record += text.toUtf8();
    record += '\n';
    return record;
}

void StderrHozLogger::Write(Level level, const HozLogObject& entry)
{
    // Formatted before locking, and written as one buffer so that entries from several threads do
    // not mix.
    const QByteArray record = FormatRecord(level, entry.Text());
    std::lock_guard<std::mutex> lock(LoggerMutex());
    std::fwrite(record.constData(), 1, static_cast<size_t>(record.size()), stderr);
    std::fflush(stderr);
}

} // namespace kaduhoz
