#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>

namespace kaduhoz::test {

// A real HTTP proxy (tinyproxy) on 127.0.0.1, for the life of the object:
// plain requests forwarded, https through CONNECT, basic authentication
// when a user is given. Its log is the test's to read: every request line
// it took is there before it forwards the request.
class TinyProxy
{
public:
    struct Options
    {
        QString user;      // empty: no authentication
        QString password;
    };
    TinyProxy() : TinyProxy(Options{}) {}
    explicit TinyProxy(const Options& options);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool Started() const { return m_port != 0; }
    QString Error() const { return m_error; }
    quint16 Port() const { return m_port; }
    qint64 Pid() const;
    // "http://127.0.0.1:<port>", with "user:password@" when asked.
    QString Url(const QString& user = QString(), const QString& password = QString()) const;

    QString Log() const;
    // The request lines it took, in order: "GET http://127.0.0.1:5/x HTTP/1.1",
    // "CONNECT 127.0.0.1:5 HTTP/1.1".
    QStringList Requests() const;

private:
    bool StartOn(quint16 port, const Options& options);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
};

} // namespace kaduhoz::test
