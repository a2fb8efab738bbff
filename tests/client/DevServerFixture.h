#pragma once

#include <DevServer/DevServer.h>

#include <QByteArray>
#include <QString>

namespace kaduhoz::test {

// The local platform emulator on a loopback port, with helpers that put it
// into the state a test needs. Usable by every test group: link
// KaduHozDevServerFixture (it needs no upload library).
class DevServerFixture
{
public:
    explicit DevServerFixture(devserver::DevServerOptions options = {});
    ~DevServerFixture();
    DevServerFixture(const DevServerFixture&) = delete;
    DevServerFixture& operator=(const DevServerFixture&) = delete;

    bool Start(QString* error = nullptr);
    devserver::DevServer& Server();

    // Points the host's environment at the emulator (platform and store
    // addresses) and signs in with its token and the given user id.
    void ConfigureHost(const std::wstring& userId = L"user-1");

    // Stores the bytes in the emulator's storage the way a client does: asks
    // the store service for a policy, then posts the multipart form to the
    // policy's host. Returns the object key; empty on failure, with `error`.
    QString StoreObject(const QByteArray& bytes, const QString& name, QString* error = nullptr);

    static QString Md5Of(const QByteArray& bytes);  // 32 lower-case hex digits

private:
    devserver::DevServerOptions m_options;
    devserver::DevServer m_server;
};

} // namespace kaduhoz::test
