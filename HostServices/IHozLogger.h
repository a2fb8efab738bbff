#pragma once

#include <KaduHozHostServicesExport.h>
#include <HostServices/HozLogObject.h>

#include <memory>

namespace kaduhoz {

// The host's log sink. The four entry points come first in the vtable, in
// this order, so they are declared before the destructor.
class KADUHOZ_HOST_EXPORT IHozLogger
{
public:
    enum class Level { Info, Error, Warn, Debug };

    virtual void LogInfo(const HozLogObject& entry) = 0;
    virtual void LogError(const HozLogObject& entry) = 0;
    virtual void LogWarn(const HozLogObject& entry) = 0;
    virtual void LogDebug(const HozLogObject& entry) = 0;
    virtual ~IHozLogger();

    // Never null: the logger installed by the host, or the default one, which
    // writes each entry to standard error as "<ISO time> <LEVEL> <text>".
    static IHozLogger* Get();

    // Installs the host's logger (an empty pointer restores the default) and
    // returns the one it replaces. Call it from the host's thread, not while
    // an entry is being written.
    static std::shared_ptr<IHozLogger> Install(std::shared_ptr<IHozLogger> logger);

    static const char* LevelName(Level level);
};

// Writes every entry to standard error, one write per entry.
class KADUHOZ_HOST_EXPORT StderrHozLogger : public IHozLogger
{
public:
    void LogInfo(const HozLogObject& entry) override;
    void LogError(const HozLogObject& entry) override;
    void LogWarn(const HozLogObject& entry) override;
    void LogDebug(const HozLogObject& entry) override;

    static QByteArray FormatRecord(Level level, const QString& text);

private:
    void Write(Level level, const HozLogObject& entry);
};

// Drops every entry; for hosts that keep the library quiet.
class KADUHOZ_HOST_EXPORT NullHozLogger : public IHozLogger
{
public:
    void LogInfo(const HozLogObject&) override {}
    void LogError(const HozLogObject&) override {}
    void LogWarn(const HozLogObject&) override {}
    void LogDebug(const HozLogObject&) override {}
};

} // namespace kaduhoz
