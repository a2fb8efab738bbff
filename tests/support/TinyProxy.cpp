/*
 * Runs a real tinyproxy as a child process, with its configuration and log file in one directory.
 * Construction tries ports until the log shows that the proxy accepts connections; the same log
 * later yields the requests it handled. A proxy that does not start leaves an error text instead
 * of an exception, so callers have to check for it.
 */
#include "TinyProxy.h"

#include "LoopbackPort.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

namespace kaduhoz::test {

namespace {
constexpr int kAttempts = 20;
}

TinyProxy::TinyProxy(const Options& options)
{
    // tinyproxy takes its port from its configuration only: a port that was
    // free a moment ago, and another when someone took it in between (the
    // proxy then ends without having logged that it accepts).
    for (int attempt = 0; attempt < kAttempts && !Started(); ++attempt) {
        if (StartOn(FreeLoopbackPort(), options))
            return;
    }
    if (m_error.isEmpty())
        m_error = QStringLiteral("tinyproxy did not start");
}

TinyProxy::~TinyProxy()
{
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool TinyProxy::StartOn(quint16 port, const Options& options)
{
    const QString logPath = m_dir.filePath(QStringLiteral("proxy.log"));
    // The log of an earlier attempt could already hold the line waited for below.
    QFile::remove(logPath);
    QFile config(m_dir.filePath(QStringLiteral("tinyproxy.conf")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = config.errorString();
        return false;
    }
    QByteArray text = "Port " + QByteArray::number(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
                      "LogLevel Info\nViaProxyName \"kaduhoz-test-proxy\"\nLogFile \"" + logPath.toUtf8() + "\"\n";
    if (!options.user.isEmpty())
        text += "BasicAuth " + options.user.toUtf8() + " " + options.password.toUtf8() + "\n";
    config.write(text);
    // Flushes the text to the file before the proxy reads it.
    config.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // -d keeps tinyproxy in the foreground, so the child's pid is the proxy's and its end can be
    // noticed.
    m_process->start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("cannot run tinyproxy (Debian package tinyproxy-bin): %1").arg(m_process->errorString());
        m_process.reset();
        return false;
    }
    // Only a hang would reach this bound.
    const QDeadlineTimer deadline(20000);
    m_port = port;
    while (!deadline.hasExpired()) {
        if (Log().contains(QLatin1String("Accepting connections")))
            return true;
        // The wait doubles as the pause of up to 20 ms between two looks at the log, and ends the
        // loop as soon as the process exits.
        if (m_process->state() == QProcess::NotRunning || m_process->waitForFinished(20))
            break;
    }
    m_port = 0;
    m_error = QStringLiteral("tinyproxy on port %1 did not accept: %2").arg(port).arg(Log().right(500));
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
    return false;
}

qint64 TinyProxy::Pid() const
{
    return m_process ? m_process->processId() : 0;
}

QString TinyProxy::Url(const QString& user, const QString& password) const
{
    // An empty user leaves out the password too; credentials are inserted as given, without
    // percent-encoding.
    const QString credentials = user.isEmpty() ? QString() : user + ':' + password + '@';
    return QStringLiteral("http://") + credentials + QStringLiteral("127.0.0.1:") + QString::number(m_port);
}

QString TinyProxy::Log() const
{
    QFile file(m_dir.filePath(QStringLiteral("proxy.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList TinyProxy::Requests() const
{
    // Multiline mode lets $ match at the end of each log line, so "Request (file descriptor 7):
    // GET / HTTP/1.1" yields "GET / HTTP/1.1".
    static const QRegularExpression line(QStringLiteral("Request \\(file descriptor \\d+\\): (.*)$"),
                                         QRegularExpression::MultilineOption);
    QStringList requests;
    auto it = line.globalMatch(Log());
    while (it.hasNext())
        requests << it.next().captured(1).trimmed();
    return requests;
}

} // namespace kaduhoz::test
