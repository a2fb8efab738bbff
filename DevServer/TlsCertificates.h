#pragma once

// Throw-away certificates for serving HTTPS on loopback: a CA of its own and
// a server certificate it signs for the given hosts (IP addresses or DNS
// names), written as PEM files. Made with OpenSSL's API, no tool is run.

#include <QString>
#include <QStringList>

namespace kaduhoz {
namespace devserver {

class TlsCertificates {
public:
    struct Files {
        QString caCertificate;        // the CA a client trusts
        QString certificate;          // the server's certificate (PEM)
        QString privateKey;           // the server's key (PEM, unencrypted)
    };

    // Writes ca.pem, server.pem and server-key.pem into `dir` (made if missing).
    // A host "CN:name" names the subject without a subjectAltName entry;
    // "DNS:x" and "IP:x" are entries as written (a certificate of "CN:" hosts
    // alone has no subjectAltName).
    static bool Generate(const QString& dir, const QStringList& hosts, Files* files, QString* error);

    TlsCertificates() = delete;
};

}  // namespace devserver
}  // namespace kaduhoz
