#pragma once

#include <DevServer/DevServer.h>

#include <QString>
#include <QStringList>

#include <memory>

namespace kaduhoz::test {

// The emulator in the test process on 127.0.0.1, which the command reaches
// through --platform and --store like any platform.
class LoopbackPlatform
{
public:
    static const QString kToken;

    LoopbackPlatform();
    bool Started() const { return m_started; }
    devserver::DevServer& Server() { return *m_server; }

    // --platform, --store and --token for the command.
    QStringList Arguments(const QString& token = kToken) const;
    int StoragePosts() const;
    size_t Components(const QString& project = QStringLiteral("demo-project")) const;

private:
    std::unique_ptr<devserver::DevServer> m_server;
    bool m_started = false;
};

} // namespace kaduhoz::test
