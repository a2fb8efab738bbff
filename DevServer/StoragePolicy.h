#pragma once

// Upload policies of the emulated storage host: object keys, the signed policy
// document that travels as form fields, and its verification on upload.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <string>

namespace kaduhoz {
namespace devserver {

class StoragePolicy {
public:
    enum class Verdict { Valid, BadSignature, Malformed, Expired, BucketMismatch, KeyMismatch };

    // Form field values a client posts with the file, in the order to send them.
    struct Fields {
        QString objectKey;
        QString policy;               // base64 of the policy JSON
        QString signature;            // lowercase hex HMAC-SHA256 of the base64 text
        bool successActionStatus200 = false;
    };

    // The file name reduced to something that can never become a path:
    // "/", "\\", control characters and ".." sequences turn into "_".
    static QString SafeName(const QString& name);

    // "<md5>/<uuid>/<safe name>".
    static QString NewObjectKey(const QString& md5, const QString& name);

    // A policy for the key that expires at the given time (UTC).
    static Fields Issue(const QByteArray& secret, const QString& bucket, const QString& objectKey,
                        bool successActionStatus200, const QDateTime& expiration);

    static QString Sign(const QByteArray& secret, const QByteArray& policyBase64);

    // Checks the posted policy and signature against the secret, the clock and
    // the bucket and key of the request. Why() texts never quote the secret or
    // the signature.
    static Verdict Verify(const QByteArray& secret, const std::string& policyBase64,
                          const std::string& signature, const QString& bucket, const QString& objectKey,
                          const QDateTime& now, QString* why);

    // True when both byte strings are equal; the time taken does not depend on
    // where they differ.
    static bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);
};

}  // namespace devserver
}  // namespace kaduhoz
