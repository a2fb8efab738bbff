#include "DevServerTestUtil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

namespace kaduhoz::devserver::test {

std::string Md5Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}

QJsonObject JsonObject(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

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
    if (policy.reply.status != 200 || policy.fields.empty()) {
        return {};
    }
    const HttpReply reply = PostForm(port, "/storage/components", BuildForm(policy.fields, {{"f.bin", bytes}}));
    if (post) {
        *post = reply;
    }
    return reply.status / 100 == 2 ? policy.objectKey : std::string();
}

std::pair<std::string, std::string> SignedPolicy(const std::string& secret, const std::string& bucket,
                                                 const std::string& key, int secondsFromNow)
{
    const QJsonObject document{
        {"expiration", QDateTime::currentDateTimeUtc().addSecs(secondsFromNow).toString(Qt::ISODate)},
        {"bucket", QString::fromStdString(bucket)},
        {"key", QString::fromStdString(key)}};
    const QByteArray policy = QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64();
    const QByteArray signature =
        QMessageAuthenticationCode::hash(policy, QByteArray::fromStdString(secret), QCryptographicHash::Sha256)
            .toHex();
    return {policy.toStdString(), signature.toStdString()};
}

DevServerOptions TestOptions(const QString& dataDir)
{
    DevServerOptions options;
    options.dataDir = dataDir;
    options.signingSecret = QString::fromLatin1(kSecret);
    return options;
}

}  // namespace kaduhoz::devserver::test
