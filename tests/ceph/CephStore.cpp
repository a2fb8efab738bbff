#include "CephStore.h"

#include <QFile>
#include <QStringList>

#include <map>

namespace kaduhoz::test {

CephStore::CephStore()
{
    QString dir = QString::fromLocal8Bit(qgetenv("KADUHOZ_CEPH_STATE"));
    if (dir.isEmpty())
        dir = QStringLiteral(KADUHOZ_CEPH_STATE);
    QFile env(dir + QStringLiteral("/store.env"));
    std::map<QString, QString> values;
    if (env.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : env.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                values[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
        }
    }
    QFile secret(values[QStringLiteral("KADUHOZ_S3_SECRET_KEY_FILE")]);
    if (values.empty() || !secret.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("the Ceph store is not running: %1 is missing or unreadable; the CTest fixture "
                                 "CephStore.Up (scripts/ceph-up %2) failed or did not run, its output says why")
                      .arg(env.fileName(), dir);
    } else {
        m_options.endpoint = values[QStringLiteral("KADUHOZ_S3_ENDPOINT")];
        m_options.bucket = values[QStringLiteral("KADUHOZ_S3_BUCKET")];
        m_options.region = values[QStringLiteral("KADUHOZ_S3_REGION")];
        m_options.accessKey = values[QStringLiteral("KADUHOZ_S3_ACCESS_KEY")];
        m_options.secretKey = QString::fromUtf8(secret.readAll()).trimmed();
        m_tlsOptions = m_options;
        m_tlsOptions.endpoint = values[QStringLiteral("KADUHOZ_S3_TLS_ENDPOINT")];
        m_tlsOptions.caFile = values[QStringLiteral("KADUHOZ_S3_CA_FILE")];
    }
    m_client = std::make_unique<devserver::ExternalStore>(m_options);
    m_tlsClient = std::make_unique<devserver::ExternalStore>(m_tlsOptions);
    if (m_error.isEmpty() && !m_client->EndpointError().isEmpty())
        m_error = QStringLiteral("store.env is incomplete: %1").arg(m_client->EndpointError());
    if (m_error.isEmpty() && !m_tlsClient->EndpointError().isEmpty())
        m_error = QStringLiteral("store.env has no usable HTTPS endpoint: %1").arg(m_tlsClient->EndpointError());
}

} // namespace kaduhoz::test
