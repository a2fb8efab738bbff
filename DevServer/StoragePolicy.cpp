#include "StoragePolicy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUuid>

namespace kaduhoz {
namespace devserver {

QString StoragePolicy::SafeName(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const bool control = c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
        out.append(control || c == QLatin1Char('/') || c == QLatin1Char('\\') ? QLatin1Char('_') : c);
    }
    out.replace(QStringLiteral(".."), QStringLiteral("_"));
    if (out.isEmpty() || out == QLatin1String(".")) {
        out = QStringLiteral("_");
    }
    return out;
}

QString StoragePolicy::NewObjectKey(const QString& md5, const QString& name)
{
    return md5 + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('/')
        + SafeName(name);
}

QString StoragePolicy::Sign(const QByteArray& secret, const QByteArray& policyBase64)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(policyBase64, secret, QCryptographicHash::Sha256).toHex());
}

StoragePolicy::Fields StoragePolicy::Issue(const QByteArray& secret, const QString& bucket,
                                           const QString& objectKey, bool successActionStatus200,
                                           const QDateTime& expiration)
{
    QJsonObject document;
    document.insert(QStringLiteral("expiration"), expiration.toUTC().toString(Qt::ISODate));
    document.insert(QStringLiteral("bucket"), bucket);
    document.insert(QStringLiteral("key"), objectKey);
    if (successActionStatus200) {
        document.insert(QStringLiteral("success_action_status"), QStringLiteral("200"));
    }
    const QByteArray policy = QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64();

    Fields fields;
    fields.objectKey = objectKey;
    fields.policy = QString::fromLatin1(policy);
    fields.signature = Sign(secret, policy);
    fields.successActionStatus200 = successActionStatus200;
    return fields;
}

bool StoragePolicy::ConstantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    const int length = qMax(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (int i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

StoragePolicy::Verdict StoragePolicy::Verify(const QByteArray& secret, const std::string& policyBase64,
                                             const std::string& signature, const QString& bucket,
                                             const QString& objectKey, const QDateTime& now, QString* why)
{
    auto verdict = [why](Verdict v, const char* text) {
        if (why) {
            *why = QString::fromLatin1(text);
        }
        return v;
    };

    const QByteArray policy = QByteArray::fromStdString(policyBase64);
    const QByteArray expected = Sign(secret, policy).toLatin1();
    if (!ConstantTimeEquals(expected, QByteArray::fromStdString(signature))) {
        return verdict(Verdict::BadSignature,
                       "The request signature we calculated does not match the signature you provided.");
    }

    const auto decoded = QByteArray::fromBase64Encoding(policy, QByteArray::AbortOnBase64DecodingErrors);
    QJsonParseError parseError;
    const QJsonDocument document =
        decoded ? QJsonDocument::fromJson(*decoded, &parseError) : QJsonDocument();
    if (!decoded || !document.isObject()) {
        return verdict(Verdict::Malformed, "Policy could not be parsed as a valid JSON object.");
    }
    const QJsonObject fields = document.object();

    const QString expirationText = fields.value(QStringLiteral("expiration")).toString();
    QDateTime expiration = QDateTime::fromString(expirationText, Qt::ISODateWithMs);
    if (!expiration.isValid()) {
        expiration = QDateTime::fromString(expirationText, Qt::ISODate);
    }
    if (!expiration.isValid()) {
        return verdict(Verdict::Malformed, "Policy has no valid expiration.");
    }
    if (expiration.toUTC() <= now.toUTC()) {
        return verdict(Verdict::Expired, "Invalid according to Policy: Policy expired.");
    }
    if (fields.value(QStringLiteral("bucket")).toString() != bucket) {
        return verdict(Verdict::BucketMismatch, "Invalid according to Policy: Policy Condition failed: bucket.");
    }
    if (fields.value(QStringLiteral("key")).toString() != objectKey) {
        return verdict(Verdict::KeyMismatch, "Invalid according to Policy: Policy Condition failed: key.");
    }
    return verdict(Verdict::Valid, "");
}

}  // namespace devserver
}  // namespace kaduhoz
