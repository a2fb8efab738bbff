#pragma once

// The store that scripts/ceph-up started for this test group, as its
// store.env describes it, and a signed client of it.

#include <DevServer/DevServer.h>
#include <DevServer/ExternalStore.h>

#include <QString>

#include <memory>

namespace kaduhoz::test {

class CephStore
{
public:
    // Reads store.env from $KADUHOZ_CEPH_STATE, else the fixture's dir.
    // On failure Options() is empty and Error() says why.
    CephStore();

    const devserver::ExternalStoreOptions& Options() const { return m_options; }
    // The same store over HTTPS, trusting the CA that signed its certificate.
    const devserver::ExternalStoreOptions& TlsOptions() const { return m_tlsOptions; }
    QString Error() const { return m_error; }
    const devserver::ExternalStore& Client() const { return *m_client; }
    const devserver::ExternalStore& TlsClient() const { return *m_tlsClient; }

private:
    devserver::ExternalStoreOptions m_options;
    devserver::ExternalStoreOptions m_tlsOptions;
    QString m_error;
    std::unique_ptr<devserver::ExternalStore> m_client;     // owned
    std::unique_ptr<devserver::ExternalStore> m_tlsClient;  // owned
};

} // namespace kaduhoz::test
