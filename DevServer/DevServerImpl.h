#pragma once

// The running parts behind DevServer: the data dir, the state, the router,
// the listening socket and the threads that serve it.

#include "ConnectionTable.h"
#include "DevServer.h"
#include "RequestRouter.h"
#include "ServerState.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kaduhoz {
namespace devserver {

class DevServerImpl {
public:
    explicit DevServerImpl(DevServerOptions options);
    ~DevServerImpl();
    DevServerImpl(const DevServerImpl&) = delete;
    DevServerImpl& operator=(const DevServerImpl&) = delete;

    bool Start(QString* error);
    void Stop();

    quint16 Port() const { return m_port.load(); }
    QString BaseUrl() const;
    QString StorageUrl() const;
    QString DataDir() const;
    QString TlsCaFile() const;
    QString ControlSecret() const { return QString::fromLatin1(m_controlSecret); }
    ServerState& State() { return m_state; }
    const ServerState& State() const { return m_state; }
    DevServer::Connections OpenConnections() const;

private:
    bool LockDataDir(const QString& dataDir, QString* error);
    bool MakeTlsContext(QString* error);
    void Accept();
    void OnAccepted(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void OnAcceptError();

    static constexpr int kThreads = 4;

    const DevServerOptions m_options;
    const QByteArray m_secret;                       // never logged or printed
    const QByteArray m_controlSecret;                // the control routes' header; never logged
    mutable std::mutex m_lifecycle;                  // Start, Stop and the data dir
    std::unique_ptr<QTemporaryDir> m_tempDir;        // owned when no data dir was given
    std::unique_ptr<QLockFile> m_dataDirLock;        // held from the first Start until destroyed
    QString m_dataDir;
    bool m_stateOpen = false;
    ServerState m_state;
    QString m_tlsCa;                                 // the CA of a made certificate
    QString m_tlsCertificate, m_tlsKey;              // what is served
    std::unique_ptr<boost::asio::ssl::context> m_tls;  // made on Start when serving HTTPS
    std::unique_ptr<RequestRouter> m_router;         // made on Start, outlives every session
    std::unique_ptr<ConnectionTable> m_connections;  // made on Start, outlives every session
    std::unique_ptr<boost::asio::io_context> m_io;   // sessions die with it on Stop
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::unique_ptr<boost::asio::steady_timer> m_acceptPause;  // waits after an accept error
    std::chrono::milliseconds m_acceptBackOff{0};              // the next wait; 0 after a success
    std::vector<std::thread> m_threads;
    std::atomic<quint16> m_port{0};
};

}  // namespace devserver
}  // namespace kaduhoz
