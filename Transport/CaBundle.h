#pragma once

#include <KaduHozTransportExport.h>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <vector>

struct ssl_ctx_st;
struct x509_st;

namespace kaduhoz {

// The CA certificates of one PEM file, parsed once and handed to every leg
// on either HTTP stack. A file is taken whole or not at all: a block that is
// not a sound certificate refuses the file with its reason, so no leg can
// trust a different set than another.
class KADUHOZ_TRANSPORT_EXPORT CaBundle
{
public:
    // Null with `reason` set when the file cannot be read, holds no PEM
    // certificate or holds a block that is not one.
    static std::shared_ptr<const CaBundle> Load(const QString& path, QString* reason);
    static std::shared_ptr<const CaBundle> FromPem(const QByteArray& pem, QString* reason);

    int Count() const { return static_cast<int>(m_certificates.size()); }
    QList<QSslCertificate> QtCertificates() const;
    // Adds each certificate to the context's trust store, on top of what it trusts.
    void TrustIn(ssl_ctx_st* context) const;

private:
    CaBundle() = default;
    std::vector<std::shared_ptr<x509_st>> m_certificates;
    QList<QByteArray> m_der;  // the same certificates, for Qt
};

} // namespace kaduhoz
