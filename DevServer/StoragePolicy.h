#pragma once

// Upload policies of an S3-compatible storage host, signed with AWS Signature
// Version 4: object keys, the browser-upload form fields a client posts with
// the file, and their verification as S3 makes it.

#include "FormFieldTable.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

class StoragePolicy {
public:
    struct Credentials {
        QString accessKey;
        QByteArray secretKey;         // never logged, never part of an answer
        QString region;
    };

    struct IssueRequest {
        QString bucket;
        QString objectKey;
        bool successActionStatus200 = true;
        qint64 maxBytes = 0;          // content-length-range is [0, maxBytes]
        QDateTime now;                // signing time (x-amz-date)
        QDateTime expiration;
    };

    using FormFields = std::vector<std::pair<QString, QString>>;

    // Form field values a client posts before the file, in the order to send them.
    struct Fields {
        QString objectKey;
        FormFields form;              // key, policy, x-amz-*, then success_action_status
    };

    // What the storage answers when a verification fails.
    struct Verdict {
        bool valid = false;
        int status = 0;               // HTTP status
        std::string code;             // S3 error code, e.g. "AccessDenied"
        QString message;              // never quotes the secret or the signature
    };

    // The file name reduced to something that can never become a path:
    // "/", "\\", control characters and ".." sequences turn into "_".
    static QString SafeName(const QString& name);

    // "<md5>/<uuid>/<safe name>".
    static QString NewObjectKey(const QString& md5, const QString& name);

    static Fields Issue(const Credentials& credentials, const IssueRequest& request);

    // Checks the fields posted before the file against the credentials, the
    // clock, the bucket of the request and the size of the file: signature,
    // expiry, every condition, and that every field but the signature,
    // "policy", "file" and "x-ignore-*" is covered.
    static Verdict Verify(const Credentials& credentials, const QString& bucket, const FormFieldTable& fields,
                          qint64 fileSize, const QDateTime& now);
    // The same for the fields as sent, in order; a name that repeats is refused.
    static Verdict Verify(const Credentials& credentials, const QString& bucket,
                          const std::vector<std::pair<std::string, std::string>>& fields, qint64 fileSize,
                          const QDateTime& now);
    // What the storage answers to a form that names a field twice.
    static Verdict RepeatedField(const std::string& name);
};

}  // namespace devserver
}  // namespace kaduhoz
