#include "DevServerImpl.h"

#include "ExternalStore.h"
#include "HttpSession.h"
#include "TlsCertificates.h"
#include "Uninherited.h"

#include <QDateTime>
#include <QDir>
#include <QLockFile>
#include <QRandomGenerator>
#include <QtGlobal>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace kaduhoz {
namespace devserver {

namespace {

QByteArray RandomSecret()
{
    QByteArray random(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    return random.toHex();
}

QByteArray ResolveSecret(const QString& configured)
{
    if (!configured.isEmpty()) {
        return configured.toUtf8();
    }
    const QByteArray fromEnvironment = qgetenv("KADUHOZ_DEVSERVER_SECRET");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    return RandomSecret();
}

// How many files and sockets the process may have open.
long DescriptorLimit()
{
#ifdef _WIN32
    return 2048;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1 << 16;
    }
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
#endif
}

}  // namespace

DevServerImpl::DevServerImpl(DevServerOptions options)
    : m_options(std::move(options)),
      m_secret(ResolveSecret(m_options.signingSecret)),
      m_controlSecret(m_options.controlSecret.isEmpty() ? RandomSecret() : m_options.controlSecret.toUtf8())
{
    m_state.SetRecording(m_options.recordRequests, m_options.recordedBodyBytes);
}

DevServerImpl::~DevServerImpl()
{
    Stop();
}

QString DevServerImpl::BaseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_options.tls ? "https" : "http").arg(m_port.load());
}

QString DevServerImpl::TlsCaFile() const
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    return m_tlsCa;
}

bool DevServerImpl::MakeTlsContext(QString* error)
{
    if (m_tlsCertificate.isEmpty()) {
        if (m_options.tlsCertificateFile.isEmpty() != m_options.tlsPrivateKeyFile.isEmpty()) {
            *error = QStringLiteral("a TLS certificate needs its key, and a key its certificate");
            return false;
        }
        if (m_options.tlsCertificateFile.isEmpty()) {
            // Made once per server, kept over restarts: a client keeps trusting it.
            TlsCertificates::Files files;
            if (!TlsCertificates::Generate(m_dataDir + QStringLiteral("/tls"), m_options.tlsHosts, &files, error)) {
                return false;
            }
            m_tlsCa = files.caCertificate;
            m_tlsCertificate = files.certificate;
            m_tlsKey = files.privateKey;
        } else {
            m_tlsCertificate = m_options.tlsCertificateFile;
            m_tlsKey = m_options.tlsPrivateKeyFile;
        }
    }
    auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2
                             | boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1
                             | boost::asio::ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) {
        context->use_certificate_chain_file(m_tlsCertificate.toLocal8Bit().toStdString(), ec);
    }
    if (ec) {
        *error = QStringLiteral("cannot use the TLS certificate %1: %2")
                     .arg(m_tlsCertificate, QString::fromStdString(ec.message()));
        return false;
    }
    // The key's path is named, never its content.
    context->use_private_key_file(m_tlsKey.toLocal8Bit().toStdString(), boost::asio::ssl::context::pem, ec);
    if (ec) {
        *error = QStringLiteral("cannot use the TLS key %1: %2").arg(m_tlsKey, QString::fromStdString(ec.message()));
        return false;
    }
    m_tls = std::move(context);
    return true;
}

bool DevServerImpl::LockDataDir(const QString& dataDir, QString* error)
{
    // Two servers on one dir would each write their own journal and hand out
    // the same component ids: the second one stops here. The lock is held
    // until this server is destroyed, over its restarts. A dot file: listings
    // of the data dir show the objects and the journal only.
    if (!QDir().mkpath(dataDir)) {
        if (error) {
            *error = QStringLiteral("cannot create the data dir %1").arg(dataDir);
        }
        return false;
    }
    auto lock = std::make_unique<QLockFile>(QDir(dataDir).absoluteFilePath(QStringLiteral(".devserver.lock")));
    lock->setStaleLockTime(0);  // a live holder keeps it however long it runs; a dead one loses it
    if (lock->tryLock(0)) {
        m_dataDirLock = std::move(lock);
        return true;
    }
    if (error) {
        qint64 pid = 0;
        QString host, application;
        const QString holder = lock->getLockInfo(&pid, &host, &application)
            ? QStringLiteral("pid %1").arg(pid)
            : QStringLiteral("holder unknown");
        *error = lock->error() == QLockFile::LockFailedError
            ? QStringLiteral("the data dir %1 is in use by another server (%2)")
                  .arg(QDir::toNativeSeparators(QDir(dataDir).absolutePath()), holder)
            : QStringLiteral("cannot lock the data dir %1").arg(QDir::toNativeSeparators(QDir(dataDir).absolutePath()));
    }
    return false;
}

QString DevServerImpl::StorageUrl() const
{
    if (!m_options.external.endpoint.isEmpty()) {
        return ExternalStore(m_options.external).BucketUrl();
    }
    QString base = m_options.publicUrl.isEmpty() ? BaseUrl() : m_options.publicUrl;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QStringLiteral("/storage/") + m_options.bucket;
}

QString DevServerImpl::DataDir() const
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    return m_dataDir;
}

bool DevServerImpl::Start(QString* error)
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (m_io) {
        return fail(QStringLiteral("the server is running already"));
    }
    const bool external = !m_options.external.endpoint.isEmpty();
    if (external && !ExternalStore(m_options.external).EndpointError().isEmpty()) {
        return fail(ExternalStore(m_options.external).EndpointError());
    }

    if (!m_stateOpen) {
        QString dataDir = m_options.dataDir;
        if (dataDir.isEmpty()) {
            m_tempDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kaduhoz-devserver-XXXXXX"));
            if (!m_tempDir->isValid()) {
                const QString text = m_tempDir->errorString();
                m_tempDir.reset();
                return fail(QStringLiteral("cannot make a temporary data dir: %1").arg(text));
            }
            dataDir = m_tempDir->path();
        }
        if (!LockDataDir(dataDir, error)) {
            return false;
        }
        if (!m_state.Open(dataDir, error)) {
            m_dataDirLock.reset();
            return false;
        }
        m_dataDir = QDir(dataDir).absolutePath();
        m_stateOpen = true;
    }

    if (m_options.tls) {
        QString tlsError;
        if (!MakeTlsContext(&tlsError)) {
            return fail(tlsError);
        }
    }

    auto io = std::make_unique<boost::asio::io_context>(kThreads);
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(*io);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), m_options.port);
    boost::system::error_code ec;
    Uninherited::Open(*acceptor, endpoint.protocol(), ec);
#ifndef _WIN32
    if (!ec) {
        acceptor->non_blocking(true, ec);  // taken with accept4 once readable
    }
    // Lets a fixed port be taken again at once after a restart; on Windows the
    // same option would let two servers share a port.
    if (!ec) {
        acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
#endif
    if (!ec) {
        acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                        .arg(m_options.port)
                        .arg(QString::fromStdString(ec.message())));
    }
    m_port = acceptor->local_endpoint().port();

    RequestRouter::Settings settings;
    settings.storageUrl = StorageUrl();
    settings.bucket = external ? m_options.external.bucket : m_options.bucket;
    settings.token = m_options.token;
    settings.controlSecret = m_controlSecret;
    settings.accessKey = external ? m_options.external.accessKey : m_options.accessKey;
    settings.secretKey = external ? m_options.external.secretKey.toUtf8() : m_secret;
    settings.region = external ? m_options.external.region : m_options.region;
    settings.successActionStatus200 = m_options.successActionStatus200;
    settings.maxObjectBytes = m_options.maxObjectBytes;
    settings.external = m_options.external;
    settings.policyTestHooks = m_options.policyTestHooks;
    m_router = std::make_unique<RequestRouter>(m_state, settings);
    m_connections = std::make_unique<ConnectionTable>(
        m_options.maxConnections > 0 ? static_cast<std::size_t>(m_options.maxConnections)
                                     : ConnectionTable::CapFor(DescriptorLimit()));

    m_acceptPause = std::make_unique<boost::asio::steady_timer>(acceptor->get_executor());
    m_acceptBackOff = std::chrono::milliseconds(0);
    m_io = std::move(io);
    m_acceptor = std::move(acceptor);
    Accept();
    // Qt's date and time texts set up shared state when first used, and that
    // first use is not safe from several threads at once (a policy's expiry
    // was seen written or read as nothing): once here, before the threads.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    (void)QDateTime::fromString(now.toString(Qt::ISODateWithMs), Qt::ISODateWithMs);
    (void)now.toString(QStringLiteral("yyyyMMdd"));
    for (int i = 0; i < kThreads; ++i) {
        m_threads.emplace_back([io = m_io.get()] { io->run(); });
    }
    return true;
}

DevServer::Connections DevServerImpl::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    DevServer::Connections connections;
    if (m_connections) {
        const ConnectionTable::Count count = m_connections->Counted();
        connections.open = count.open;
        connections.idle = count.idle;
    }
    return connections;
}

void DevServerImpl::Accept()
{
    // Each connection gets a strand of its own: its operations and its
    // time-out never run at once on two of the server's threads.
#ifdef _WIN32
    m_acceptor->async_accept(
        boost::asio::make_strand(*m_io), [this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec == boost::asio::error::operation_aborted) {
                return;
            }
            if (!ec) {
                Uninherited::Mark(socket);
            }
            OnAccepted(ec, std::move(socket));
        });
#else
    // Asio's own accept makes descriptors that a program started meanwhile
    // inherits: wait until a connection is there, then take it ourselves.
    m_acceptor->async_wait(boost::asio::ip::tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
        if (ec == boost::asio::error::operation_aborted) {
            return;
        }
        boost::asio::ip::tcp::socket socket(boost::asio::make_strand(*m_io));
        if (!ec) {
            Uninherited::Accept(*m_acceptor, socket, ec);
        }
        if (ec == boost::asio::error::would_block) {
            Accept();
            return;
        }
        OnAccepted(ec, std::move(socket));
    });
#endif
}

void DevServerImpl::OnAccepted(boost::system::error_code ec, boost::asio::ip::tcp::socket socket)
{
    if (ec) {
        OnAcceptError();
        return;
    }
    m_acceptBackOff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    HttpSession::Limits limits;
    limits.maxStorageBody = m_options.maxStorageBody;
    limits.idleTimeout = std::chrono::milliseconds(std::max(1, m_options.idleTimeoutMs));
    limits.minBodyBytesPerSecond = static_cast<std::uint64_t>(std::max(0, m_options.minBodyBytesPerSecond));
    limits.rateWindow = std::min(limits.idleTimeout, std::chrono::milliseconds(10000));
    auto session = std::make_shared<HttpSession>(std::move(socket), m_state, *m_router, limits, m_tls.get(),
                                                 m_connections.get());
    // Every connection busy: this one goes at once (its peer sees it closed)
    // rather than waiting in a queue nothing serves.
    if (m_connections->Admit(session)) {
        session->Start();
    }
    Accept();
}

void DevServerImpl::OnAcceptError()
{
    // Out of descriptors (or another accept error): the pending connection
    // stays queued and accepting again at once would fail again at once.
    // Wait, longer each time, until sessions have closed and freed some.
    constexpr std::chrono::milliseconds kFirst(100);
    constexpr std::chrono::milliseconds kLongest(1000);
    m_acceptBackOff = m_acceptBackOff.count() == 0 ? kFirst : std::min(kLongest, m_acceptBackOff * 2);
    m_acceptPause->expires_after(m_acceptBackOff);
    m_acceptPause->async_wait([this](boost::system::error_code ec) {
        if (ec == boost::asio::error::operation_aborted) {
            return;
        }
        Accept();
    });
}

void DevServerImpl::Stop()
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    if (!m_io) {
        return;
    }
    m_io->stop();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
    m_acceptor.reset();
    m_acceptPause.reset();
    m_io.reset();  // destroys the pending operations and with them every session
    m_connections.reset();
    m_router.reset();
    m_tls.reset();
    m_port = 0;
}

}  // namespace devserver
}  // namespace kaduhoz
