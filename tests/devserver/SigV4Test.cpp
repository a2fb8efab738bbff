// Signature Version 4 against the worked examples AWS publishes for S3, and the
// storage role's verification of browser-upload forms.

#include <DevServer/SigV4.h>
#include <DevServer/StoragePolicy.h>

#include <gtest/gtest.h>

#include <QDateTime>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz::devserver {
namespace {

// The credentials, policy and signature of the S3 documentation's example
// "Browser-Based Upload using HTTP POST (Using AWS Signature Version 4)".
const char kExampleAccessKey[] = "AKIAIOSFODNN7EXAMPLE";
const char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kExamplePolicy[] =
    "eyAiZXhwaXJhdGlvbiI6ICIyMDE1LTEyLTMwVDEyOjAwOjAwLjAwMFoiLA0KICAiY29uZGl0aW9ucyI6IFsNCiAgICB7ImJ1Y2tldCI6ICJzaWd2"
    "NGV4YW1wbGVidWNrZXQifSwNCiAgICBbInN0YXJ0cy13aXRoIiwgIiRrZXkiLCAidXNlci91c2VyMS8iXSwNCiAgICB7ImFjbCI6ICJwdWJsaWMt"
    "cmVhZCJ9LA0KICAgIHsic3VjY2Vzc19hY3Rpb25fcmVkaXJlY3QiOiAiaHR0cDovL3NpZ3Y0ZXhhbXBsZWJ1Y2tldC5zMy5hbWF6b25hd3MuY29t"
    "L3N1Y2Nlc3NmdWxfdXBsb2FkLmh0bWwifSwNCiAgICBbInN0YXJ0cy13aXRoIiwgIiRDb250ZW50LVR5cGUiLCAiaW1hZ2UvIl0sDQogICAgeyJ4"
    "LWFtei1tZXRhLXV1aWQiOiAiMTQzNjUxMjM2NTEyNzQifSwNCiAgICB7IngtYW16LXNlcnZlci1zaWRlLWVuY3J5cHRpb24iOiAiQUVTMjU2In0s"
    "DQogICAgWyJzdGFydHMtd2l0aCIsICIkeC1hbXotbWV0YS10YWciLCAiIl0sDQoNCiAgICB7IngtYW16LWNyZWRlbnRpYWwiOiAiQUtJQUlPU0ZP"
    "RE5ON0VYQU1QTEUvMjAxNTEyMjkvdXMtZWFzdC0xL3MzL2F3czRfcmVxdWVzdCJ9LA0KICAgIHsieC1hbXotYWxnb3JpdGhtIjogIkFXUzQtSE1B"
    "Qy1TSEEyNTYifSwNCiAgICB7IngtYW16LWRhdGUiOiAiMjAxNTEyMjlUMDAwMDAwWiIgfQ0KICBdDQp9";
const char kExampleSignature[] = "8afdbf4008c03f22c2cd3cdb72e4afbb1f6a588f3255ac628749a66d7f09699e";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The example's form, field names spelled as the documentation spells them.
Fields ExampleForm()
{
    return {{"key", "user/user1/photo.jpg"},
            {"acl", "public-read"},
            {"success_action_redirect", "http://sigv4examplebucket.s3.amazonaws.com/successful_upload.html"},
            {"Content-Type", "image/jpeg"},
            {"x-amz-meta-uuid", "14365123651274"},
            {"x-amz-server-side-encryption", "AES256"},
            {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20151229/us-east-1/s3/aws4_request"},
            {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
            {"X-Amz-Date", "20151229T000000Z"},
            {"x-amz-meta-tag", ""},
            {"Policy", kExamplePolicy},
            {"X-Amz-Signature", kExampleSignature}};
}

Fields With(Fields fields, const std::string& name, const char* value)
{
    Fields out;
    bool replaced = false;
    for (auto& field : fields) {
        if (field.first != name) {
            out.push_back(field);
        } else if (value) {
            out.emplace_back(name, value);
            replaced = true;
        }
    }
    if (value && !replaced) {
        out.emplace_back(name, value);
    }
    return out;
}

QDateTime Utc(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

TEST(SigV4Test, ReproducesThePublishedPostPolicySignature)
{
    EXPECT_EQ(SigV4::PolicySignature(kExampleSecret, "20151229", "us-east-1", kExamplePolicy).toStdString(),
              kExampleSignature);
    EXPECT_EQ(SigV4::Credential(kExampleAccessKey, SigV4::DateStamp(Utc("2015-12-29T00:00:00Z")), "us-east-1"),
              "AKIAIOSFODNN7EXAMPLE/20151229/us-east-1/s3/aws4_request");
    EXPECT_EQ(SigV4::AmzDate(Utc("2015-12-29T00:00:00Z")), "20151229T000000Z");
}

TEST(SigV4Test, ReproducesThePublishedGetObjectHeaderSignature)
{
    // The S3 documentation's "GET Object" example of header signing.
    const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const SigV4::Headers headers =
        SigV4::SignRequest("GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {{"Range", "bytes=0-9"}},
                           kExampleAccessKey, kExampleSecret, "us-east-1", Utc("2013-05-24T00:00:00Z"), emptyHash);
    std::string authorization;
    for (const auto& [name, value] : headers) {
        if (name == "Authorization") {
            authorization = value;
        }
    }
    EXPECT_EQ(authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, EncodesKeysAsCanonicalRequestsWantThem)
{
    EXPECT_EQ(SigV4::UriEncode(QStringLiteral("a b/c+d~e_f.g-h"), true), "a%20b/c%2Bd~e_f.g-h");
    EXPECT_EQ(SigV4::UriEncode(QStringLiteral("a/b"), false), "a%2Fb");
    EXPECT_EQ(SigV4::UriEncode(QStringLiteral("构"), true), "%E6%9E%84");
}

TEST(SigV4Test, StorageVerifiesThePublishedExampleFormAsS3Does)
{
    const StoragePolicy::Credentials credentials{kExampleAccessKey, kExampleSecret, QStringLiteral("us-east-1")};
    const QDateTime before = Utc("2015-12-29T10:00:00Z");
    const QString bucket = QStringLiteral("sigv4examplebucket");

    const StoragePolicy::Verdict accepted = StoragePolicy::Verify(credentials, bucket, ExampleForm(), 1000, before);
    EXPECT_TRUE(accepted.valid) << accepted.code << " " << accepted.message.toStdString();

    std::string tampered = kExampleSignature;
    tampered[5] = tampered[5] == '0' ? '1' : '0';
    struct Case {
        const char* label;
        Fields fields;
        QString bucket;
        QDateTime now;
        StoragePolicy::Credentials credentials;
        int status;
        const char* code;
    };
    const StoragePolicy::Credentials otherSecret{kExampleAccessKey, "not-the-secret", QStringLiteral("us-east-1")};
    const std::vector<Case> cases = {
        {"one hex digit of the signature", With(ExampleForm(), "X-Amz-Signature", tampered.c_str()), bucket, before,
         credentials, 403, "SignatureDoesNotMatch"},
        {"another secret", ExampleForm(), bucket, before, otherSecret, 403, "SignatureDoesNotMatch"},
        {"after the expiration", ExampleForm(), bucket, Utc("2015-12-30T12:00:01Z"), credentials, 403, "AccessDenied"},
        {"a key outside the prefix", With(ExampleForm(), "key", "user/user2/photo.jpg"), bucket, before, credentials,
         403, "AccessDenied"},
        {"a type that is not an image", With(ExampleForm(), "Content-Type", "text/plain"), bucket, before, credentials,
         403, "AccessDenied"},
        {"a field the policy does not name", With(ExampleForm(), "x-amz-meta-extra", "1"), bucket, before, credentials,
         403, "AccessDenied"},
        {"a field a condition names is missing", With(ExampleForm(), "acl", nullptr), bucket, before, credentials, 403,
         "AccessDenied"},
        {"another bucket", ExampleForm(), QStringLiteral("otherbucket"), before, credentials, 403, "AccessDenied"},
        {"the credential's date is not the signing date", With(ExampleForm(), "X-Amz-Date", "20151230T000000Z"),
         bucket, before, credentials, 400, "InvalidArgument"},
        {"no signature", With(ExampleForm(), "X-Amz-Signature", nullptr), bucket, before, credentials, 400,
         "InvalidArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const StoragePolicy::Verdict verdict = StoragePolicy::Verify(c.credentials, c.bucket, c.fields, 1000, c.now);
        EXPECT_FALSE(verdict.valid);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.code, c.code) << verdict.message.toStdString();
        EXPECT_FALSE(verdict.message.contains(QLatin1String(kExampleSecret)));
        EXPECT_FALSE(verdict.message.contains(QLatin1String(kExampleSignature)));
    }

    // Fields S3 leaves out of the coverage rule may come on top.
    EXPECT_TRUE(StoragePolicy::Verify(credentials, bucket, With(ExampleForm(), "x-ignore-anything", "1"), 1000, before)
                    .valid);
}

}  // namespace
}  // namespace kaduhoz::devserver
