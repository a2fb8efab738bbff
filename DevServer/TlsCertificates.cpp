/*
 * Makes a throw-away certificate authority and a server certificate signed by it, and writes both
 * certificates and the server's key as PEM files. Generate drives the work: it makes two new keys,
 * builds the CA, sorts the host list into alternative names, builds and signs the server
 * certificate, and then writes the files. The CA's key lives only in memory during the call and is
 * not written, so nothing more can be signed with it afterwards. OpenSSL objects are held by
 * owning pointers, and failures reach the caller as false with a text.
 */
#include "TlsCertificates.h"

#include "PrivateFile.h"

#include <QDir>
#include <QFile>

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace kaduhoz {
namespace devserver {

namespace {

// One deleter for the three OpenSSL types; the overload is picked by the pointer's type.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

QString OpenSslError(const char* what)
{
    // Takes the oldest entry of this thread's error queue. The rest is cleared below so that a
    // later failure does not report a stale reason.
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
}

Key NewKey()
{
    return Key(EVP_EC_gen("P-256"));
}

// `value` is written in OpenSSL's configuration syntax, such as "critical,CA:FALSE". The context
// supplies the certificate whose key "hash" is taken from and the issuer that "keyid" refers to,
// so both need their public key set before.
bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) {
        return false;
    }
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it at the end.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `subjectKey`, named `commonName`, signed by the issuer (itself when null).
Certificate NewCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey)
{
    Certificate certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
        return nullptr;
    }
    // The CA has the same name on each run, so the random serial is what tells apart certificates
    // that name the same issuer.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7f;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* asn1Serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    // BN_free accepts null, so a failed BN_bin2bn needs no branch of its own.
    BN_free(number);
    if (!asn1Serial) {
        return nullptr;
    }
    X509_set_serialNumber(certificate.get(), asn1Serial);
    ASN1_INTEGER_free(asn1Serial);
    // Valid from an hour ago (clocks drift) for thirty days.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // Counted from now, 30 * 24 * 3600 = 2,592,000 seconds, so the whole span is thirty days and
    // one hour.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kaduhoz-devserver"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    // A self-signed certificate names itself as issuer, so this has to follow the entries added to
    // `name` above.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (X509_set_pubkey(certificate.get(), subjectKey) != 1) {
        return nullptr;
    }
    X509* signer = issuer ? issuer : certificate.get();
    // "hash" is computed from the public key, which is why the key is set first.
    bool ok = AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        // "keyid:always" copies the issuer's subject key identifier and fails if there is none;
        // the CA gets its own from the line above when it is built.
        ok = ok && AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always")
            && AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE")
            && AddExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment")
            && AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        // pathlen:0 lets this CA sign server certificates but no further CA below it.
        ok = ok && AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
            && AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!ok) {
        return nullptr;
    }
    // The signature covers all the fields and extensions, so it comes last. X509_sign returns the
    // signature's size, or 0 on failure.
    if (X509_sign(certificate.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return certificate;
}

// Pass either a certificate or a key and null for the other. The key is written without a
// passphrase.
bool WritePem(const QString& path, X509* certificate, EVP_PKEY* key, QString* error)
{
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        *error = OpenSslError("cannot write PEM");
        return false;
    }
    const bool written = certificate ? PEM_write_bio_X509(bio.get(), certificate) == 1
                                     : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!written) {
        *error = OpenSslError("cannot write PEM");
        return false;
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer; the QByteArray copies the text, so it does not
    // depend on the BIO.
    const long size = BIO_get_mem_data(bio.get(), &data);
    const QByteArray text(data, static_cast<int>(size));
    if (key) {
        return PrivateFile::Write(path, text, error);
    }
    QFile file(path);
    // Flushing here makes a full disk show up as an error, where closing in the destructor would
    // drop it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace

// `files` and `error` may both be null. Fails on an empty host list before anything is created.
bool TlsCertificates::Generate(const QString& dir, const QStringList& hosts, Files* files, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (hosts.isEmpty()) {
        return fail(QStringLiteral("a certificate needs at least one host"));
    }
    // Only the owner may list the folder or read the key, from the start.
    QString dirError;
    if (!PrivateFile::MakeDir(dir, &dirError)) {
        return fail(dirError);
    }
    const Key caKey = NewKey();
    const Key serverKey = NewKey();
    if (!caKey || !serverKey) {
        return fail(OpenSslError("cannot make a key"));
    }
    const Certificate ca = NewCertificate(caKey.get(), "kaduhoz-devserver throw-away CA", nullptr, nullptr);
    if (!ca) {
        return fail(OpenSslError("cannot make the CA certificate"));
    }
    // "CN:name" names the subject only; "DNS:x" and "IP:x" are taken as
    // written; a bare host is an IP entry when it is an address. The subject
    // is the first "CN:" or else the first host.
    QString commonName;
    QStringList names;
    for (const QString& host : hosts) {
        if (host.startsWith(QLatin1String("CN:"))) {
            if (commonName.isEmpty()) {
                commonName = host.mid(3);
            }
            continue;
        }
        if (host.startsWith(QLatin1String("DNS:")) || host.startsWith(QLatin1String("IP:"))) {
            names << host;
            continue;
        }
        boost::system::error_code notAnAddress;
        // Only the error code matters here; this overload sets it instead of throwing. IPv6
        // addresses such as "::1" are recognised as well.
        boost::asio::ip::make_address(host.toStdString(), notAnAddress);
        names << (notAnAddress ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + host;
    }
    if (commonName.isEmpty()) {
        // Cuts at the first colon only, so "IP:::1" gives "::1".
        commonName = names.first().mid(names.first().indexOf(QLatin1Char(':')) + 1);
    }
    const Certificate server = NewCertificate(serverKey.get(), commonName.toUtf8().constData(), ca.get(), caKey.get());
    if (!server) {
        return fail(OpenSslError("cannot make the server certificate"));
    }
    // The names go in before signing: sign again with them.
    if ((!names.isEmpty()
         && !AddExtension(server.get(), ca.get(), NID_subject_alt_name, names.join(QLatin1Char(',')).toStdString()))
        || X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) {
        return fail(OpenSslError("cannot name the hosts in the server certificate"));
    }

    Files out;
    out.caCertificate = QDir(dir).filePath(QStringLiteral("ca.pem"));
    out.certificate = QDir(dir).filePath(QStringLiteral("server.pem"));
    out.privateKey = QDir(dir).filePath(QStringLiteral("server-key.pem"));
    QString writeError;
    // Stops at the first file that fails; those written before it stay in the folder.
    if (!WritePem(out.caCertificate, ca.get(), nullptr, &writeError)
        || !WritePem(out.certificate, server.get(), nullptr, &writeError)
        || !WritePem(out.privateKey, nullptr, serverKey.get(), &writeError)) {
        return fail(QStringLiteral("cannot write the certificates into %1: %2").arg(dir, writeError));
    }
    // Set only once all three files are written, so on failure the caller's value is left as it
    // was.
    if (files) {
        *files = out;
    }
    return true;
}

}  // namespace devserver
}  // namespace kaduhoz
