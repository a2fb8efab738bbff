/*
 * Gives the tests their client side of a DevServer: digests, parsed JSON, signed form fields and
 * server options. Upload runs the whole client path: FetchStorePolicy asks for the policy of a
 * digest, BuildForm puts the returned fields ahead of the file, and PostForm sends the result.
 * SignedForm builds the same kind of form without asking a server, so a test can pick the secret,
 * expiry and conditions itself.
 */
#include "DevServerTestUtil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

#include <DevServer/SigV4.h>

namespace kaduhoz::devserver::test {

std::string Md5Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}

// A body that is not JSON, or is a JSON array, gives an empty object, so later lookups yield empty
// values instead of failing.
QJsonObject JsonObject(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// The name goes into the query as it stands, so the caller must percent-encode it. After an error
// reply the strings and fields stay empty and only policy.reply tells why.
StorePolicy FetchStorePolicy(quint16 port, const std::string& md5, const std::string& encodedName)
{
    StorePolicy policy;
    policy.reply = Request(port, "GET", "/store/policy?md5=" + md5 + "&name=" + encodedName);
    const QJsonObject object = JsonObject(policy.reply.body);
    policy.host = object.value("host").toString().toStdString();
    policy.objectKey = object.value("objectKey").toString().toStdString();
    for (const QJsonValue& value : object.value("formParameters").toArray()) {
        policy.fields.emplace_back(value.toObject().value("name").toString().toStdString(),
                                   value.toObject().value("value").toString().toStdString());
    }
    return policy;
}

HttpReply PostForm(quint16 port, const std::string& path, const std::string& body, const std::string& boundary)
{
    return Request(port, "POST", path, {{"Content-Type", FormContentType(boundary)}}, body);
}

std::string Upload(quint16 port, const std::string& bytes, const std::string& encodedName, HttpReply* post)
{
    const StorePolicy policy = FetchStorePolicy(port, Md5Hex(bytes), encodedName);
    // A refused policy ends the upload before anything is posted, and *post is then left
    // untouched.
    if (policy.reply.status != 200 || policy.fields.empty()) {
        return {};
    }
    const HttpReply reply = PostForm(port, "/storage/components", BuildForm(policy.fields, {{"f.bin", bytes}}));
    if (post) {
        *post = reply;
    }
    // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 303 / 100 is 3 and gives
    // "".
    return reply.status / 100 == 2 ? policy.objectKey : std::string();
}

FormFields SignedForm(const std::string& secret, const std::string& bucket, const std::string& key,
                      int secondsFromNow, const QJsonArray& extraConditions, const FormFields& extraFields,
                      const std::string& accessKey)
{
    // The clock is read once, so the credential's date, x-amz-date and the expiration cannot fall
    // on different sides of midnight. A negative secondsFromNow gives a policy that has already
    // expired.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString date = now.toString("yyyyMMdd");
    const QString amzDate = now.toString("yyyyMMdd'T'HHmmss'Z'");
    const QString credential = QString::fromStdString(accessKey) + "/" + date + "/" + kRegion + "/s3/aws4_request";
    QJsonArray conditions{QJsonObject{{"bucket", QString::fromStdString(bucket)}},
                          QJsonArray{"eq", "$key", QString::fromStdString(key)},
                          QJsonObject{{"x-amz-algorithm", "AWS4-HMAC-SHA256"}},
                          QJsonObject{{"x-amz-credential", credential}},
                          QJsonObject{{"x-amz-date", amzDate}}};
    for (const QJsonValue& condition : extraConditions) {
        conditions.append(condition);
    }
    const QJsonObject document{{"expiration", now.addSecs(secondsFromNow).toString(Qt::ISODateWithMs)},
                               {"conditions", conditions}};
    // The signature covers this Base64 text, not the JSON, so the same bytes must go into both the
    // policy field and PolicySignature.
    const QByteArray policy = QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64();
    FormFields fields = {{"key", key},
                         {"policy", policy.toStdString()},
                         {"x-amz-algorithm", "AWS4-HMAC-SHA256"},
                         {"x-amz-credential", credential.toStdString()},
                         {"x-amz-date", amzDate.toStdString()},
                         {"x-amz-signature", SigV4::PolicySignature(QByteArray::fromStdString(secret), date,
                                                                    kRegion, policy)
                                                 .toStdString()}};
    // A name repeated in extraFields is sent twice, and FieldValue still finds the earlier one.
    fields.insert(fields.end(), extraFields.begin(), extraFields.end());
    return fields;
}

std::string FieldValue(const FormFields& fields, const std::string& name)
{
    for (const auto& [fieldName, value] : fields) {
        if (fieldName == name) {
            return value;
        }
    }
    return {};
}

DevServerOptions TestOptions(const QString& dataDir)
{
    DevServerOptions options;
    options.dataDir = dataDir;
    options.signingSecret = QString::fromLatin1(kSecret);
    options.accessKey = QString::fromLatin1(kAccessKey);
    options.controlSecret = QString::fromLatin1(kControlSecret);
    return options;
}

}  // namespace kaduhoz::devserver::test
