/*
 * Runs a DevServer inside the test process, points the command at it through its arguments, and
 * reads back from the server what arrived.
 */
#include "LoopbackPlatform.h"

namespace kaduhoz::test {

const QString LoopbackPlatform::kToken = QStringLiteral("loopback-test-token");

LoopbackPlatform::LoopbackPlatform()
{
    devserver::DevServerOptions options;
    options.token = kToken;
    m_server = std::make_unique<devserver::DevServer>(options);
    // ASSERT macros cannot be used in a constructor, so the result is kept for the test to check.
    m_started = m_server->Start();
}

QStringList LoopbackPlatform::Arguments(const QString& token) const
{
    return {QStringLiteral("--platform"), m_server->PlatformUrl(), QStringLiteral("--store"), m_server->StoreUrl(),
            QStringLiteral("--token"), token};
}

int LoopbackPlatform::StoragePosts() const
{
    int count = 0;
    for (const auto& request : m_server->Requests()) {
        // Searching back from position 0 matches only a prefix: "/storage/x" counts,
        // "/a/storage/x" does not.
        if (request.method == "POST" && request.target.rfind("/storage/", 0) == 0)
            ++count;
    }
    return count;
}

size_t LoopbackPlatform::Components(const QString& project) const
{
    return m_server->Components(project).size();
}

} // namespace kaduhoz::test
