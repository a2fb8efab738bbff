#pragma once

// AWS Signature Version 4 for S3: the signing key chain, the signature of a
// browser-upload (POST) policy, and header signing of plain requests whose
// payload is not hashed ("UNSIGNED-PAYLOAD").

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

class SigV4 {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
    static constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

    // "20151229" and "20151229T000000Z" of a UTC time.
    static QString DateStamp(const QDateTime& time);
    static QString AmzDate(const QDateTime& time);

    // "<access key>/<date>/<region>/s3/aws4_request".
    static QString Credential(const QString& accessKey, const QString& date, const QString& region);

    // HMAC-SHA256 chain "AWS4"+secret -> date -> region -> "s3" -> "aws4_request".
    static QByteArray SigningKey(const QByteArray& secret, const QString& date, const QString& region);

    // Lowercase hex HMAC of the policy's base64 text under the signing key.
    static QString PolicySignature(const QByteArray& secret, const QString& date, const QString& region,
                                   const QByteArray& policyBase64);

    // RFC 3986 percent-encoding as S3 canonical requests want it: unreserved
    // characters stay, every other byte of the UTF-8 text becomes %XX;
    // "/" stays when keepSlash.
    static std::string UriEncode(const QString& text, bool keepSlash);

    // The headers to add to a request (x-amz-date, x-amz-content-sha256,
    // Authorization) so that an S3-compatible store accepts it. path is the
    // canonical URI (already encoded), query the canonical query string
    // (sorted, encoded; "" for none). host is the Host header as sent; the
    // extra headers are signed too. payloadHash is the hex SHA-256 of the
    // body or kUnsignedPayload.
    static Headers SignRequest(const std::string& method, const std::string& host, const std::string& path,
                               const std::string& query, const Headers& extraHeaders,
                               const QString& accessKey, const QByteArray& secret, const QString& region,
                               const QDateTime& now, const std::string& payloadHash = kUnsignedPayload);

    // True when both byte strings are equal; the time taken does not depend on
    // where they differ.
    static bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);
};

}  // namespace devserver
}  // namespace kaduhoz
