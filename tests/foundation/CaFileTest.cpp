// The CA file setting: parsed once, taken whole or refused with its reason,
// one value for the library and the store client.

#include <HostServices/QivStoreClient.h>
#include <Transport/CaBundle.h>
#include <Transport/TransportSettings.h>
#include <UploadAgent/UploadSettings.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

using namespace kaduhoz;

namespace {

// A self-signed certificate (PEM), and the PEM of its key.
struct Made
{
    QByteArray certificate;
    QByteArray key;
};

QByteArray PemOf(const std::function<int(BIO*)>& write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(size));
}

Made MakeCertificate(const char* name)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return {PemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
            PemOf([&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

class CaFileTest : public ::testing::Test
{
protected:
    void TearDown() override { UploadSettings::Reset(); }
    test::TempFiles m_files;
};

TEST_F(CaFileTest, AFileIsTakenWholeOrRefusedWithItsReason)
{
    const Made first = MakeCertificate("first CA");
    const Made second = MakeCertificate("second CA");
    QByteArray corrupted = second.certificate;
    corrupted[corrupted.indexOf('\n') + 5] = '!';  // inside the base64 text
    struct Row
    {
        const char* name;
        QByteArray pem;
        int certificates;  // 0: refused
        const char* reason;
    };
    const Row rows[] = {
        {"one", first.certificate, 1, ""},
        {"two with commentary", "# company CA\n" + first.certificate + "\nsecond:\n" + second.certificate, 2, ""},
        {"a key after the certificate", first.certificate + first.key, 0, "block 2 is a PRIVATE KEY, not a certificate"},
        {"a block that does not decode", first.certificate + corrupted, 0, "block 2 is not a valid certificate"},
        {"a block without an end", first.certificate + "-----BEGIN CERTIFICATE-----\nMIIB\n", 0,
         "block 2 (CERTIFICATE) has no END line"},
        {"no block at all", "just text\n", 0, "holds no PEM certificate"},
        {"empty", "", 0, "holds no PEM certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString reason;
        const auto bundle = CaBundle::FromPem(row.pem, &reason);
        if (row.certificates > 0) {
            ASSERT_TRUE(bundle) << reason.toStdString();
            EXPECT_EQ(bundle->Count(), row.certificates);
            EXPECT_EQ(bundle->QtCertificates().size(), row.certificates);
            EXPECT_FALSE(bundle->QtCertificates().first().isNull());
        } else {
            EXPECT_FALSE(bundle);
            EXPECT_TRUE(reason.contains(QLatin1String(row.reason))) << reason.toStdString();
        }
    }
}

// One setting behind both knobs; a refused file leaves the earlier one.
TEST_F(CaFileTest, ARefusedFileKeepsTheEarlierSettingForEveryLeg)
{
    const Made made = MakeCertificate("kept CA");
    const std::wstring good = m_files.Write("good.pem", made.certificate);
    const std::wstring bad = m_files.Write("bad.pem", made.certificate + made.key);

    std::wstring reason;
    EXPECT_TRUE(UploadSettings::SetCaCertificatesFile(good, &reason));
    EXPECT_EQ(QivStoreClient::CaCertificatesFile(), good);
    const auto trusted = TransportSettings::CaCertificates();
    ASSERT_TRUE(trusted);

    EXPECT_FALSE(QivStoreClient::SetCaCertificatesFile(bad, &reason));
    EXPECT_TRUE(QString::fromStdWString(reason).contains(QString::fromStdWString(bad))) << reason.size();
    EXPECT_EQ(UploadSettings::CaCertificatesFile(), good);
    EXPECT_EQ(TransportSettings::CaCertificates(), trusted);

    EXPECT_FALSE(UploadSettings::SetCaCertificatesFile(m_files.Path("missing.pem").toStdWString(), &reason));
    EXPECT_TRUE(QString::fromStdWString(reason).startsWith(QLatin1String("cannot read the CA file")));
    EXPECT_EQ(UploadSettings::CaCertificatesFile(), good);

    EXPECT_TRUE(UploadSettings::SetCaCertificatesFile(std::wstring()));
    EXPECT_EQ(QivStoreClient::CaCertificatesFile(), std::wstring());
    EXPECT_FALSE(TransportSettings::CaCertificates());
}

} // namespace
