#include "StoragePolicy.h"

#include "SigV4.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <map>

namespace kaduhoz {
namespace devserver {

namespace {

using Verdict = StoragePolicy::Verdict;

Verdict Fail(int status, const char* code, const QString& message)
{
    Verdict verdict;
    verdict.status = status;
    verdict.code = code;
    verdict.message = message;
    return verdict;
}

Verdict Denied(const QString& message)
{
    return Fail(403, "AccessDenied", QStringLiteral("Invalid according to Policy: %1").arg(message));
}

Verdict BadPolicy(const QString& message)
{
    return Fail(400, "InvalidPolicyDocument", QStringLiteral("Invalid Policy: %1").arg(message));
}

QString ConditionText(const QJsonValue& condition)
{
    const QJsonDocument document =
        condition.isArray() ? QJsonDocument(condition.toArray()) : QJsonDocument(condition.toObject());
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

QDateTime ParseExpiration(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        time = QDateTime::fromString(text, Qt::ISODate);
    }
    return time;
}

}  // namespace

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

StoragePolicy::Fields StoragePolicy::Issue(const Credentials& credentials, const IssueRequest& request)
{
    const QString date = SigV4::DateStamp(request.now);
    const QString amzDate = SigV4::AmzDate(request.now);
    const QString credential = SigV4::Credential(credentials.accessKey, date, credentials.region);
    const QString algorithm = QLatin1String(SigV4::kAlgorithm);

    QJsonArray conditions{QJsonObject{{QStringLiteral("bucket"), request.bucket}},
                          QJsonArray{QStringLiteral("eq"), QStringLiteral("$key"), request.objectKey}};
    if (request.successActionStatus200) {
        conditions.append(QJsonObject{{QStringLiteral("success_action_status"), QStringLiteral("200")}});
    }
    conditions.append(QJsonArray{QStringLiteral("content-length-range"), 0, static_cast<double>(request.maxBytes)});
    conditions.append(QJsonObject{{QStringLiteral("x-amz-algorithm"), algorithm}});
    conditions.append(QJsonObject{{QStringLiteral("x-amz-credential"), credential}});
    conditions.append(QJsonObject{{QStringLiteral("x-amz-date"), amzDate}});
    const QJsonObject document{
        {QStringLiteral("expiration"), request.expiration.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("conditions"), conditions}};
    const QByteArray policy = QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64();

    Fields fields;
    fields.objectKey = request.objectKey;
    fields.form = {{QStringLiteral("key"), request.objectKey},
                   {QStringLiteral("policy"), QString::fromLatin1(policy)},
                   {QStringLiteral("x-amz-algorithm"), algorithm},
                   {QStringLiteral("x-amz-credential"), credential},
                   {QStringLiteral("x-amz-date"), amzDate},
                   {QStringLiteral("x-amz-signature"),
                    SigV4::PolicySignature(credentials.secretKey, date, credentials.region, policy)}};
    if (request.successActionStatus200) {
        fields.form.emplace_back(QStringLiteral("success_action_status"), QStringLiteral("200"));
    }
    return fields;
}

StoragePolicy::Verdict StoragePolicy::Verify(const Credentials& credentials, const QString& bucket,
                                             const std::vector<std::pair<std::string, std::string>>& fields,
                                             qint64 fileSize, const QDateTime& now)
{
    // Form field names are matched without regard to case, as S3 does; the
    // first of two fields of one name counts.
    std::map<QString, QString> byName;
    for (const auto& [name, value] : fields) {
        byName.emplace(QString::fromStdString(name).toLower(), QString::fromStdString(value));
    }
    auto field = [&byName](const QString& name) -> const QString* {
        const auto found = byName.find(name);
        return found == byName.end() ? nullptr : &found->second;
    };

    const QString* policy = field(QStringLiteral("policy"));
    const QString* algorithm = field(QStringLiteral("x-amz-algorithm"));
    const QString* credential = field(QStringLiteral("x-amz-credential"));
    const QString* amzDate = field(QStringLiteral("x-amz-date"));
    const QString* signature = field(QStringLiteral("x-amz-signature"));
    if (!policy || !algorithm || !credential || !amzDate || !signature) {
        return Fail(400, "InvalidArgument",
                    QStringLiteral("Bucket POST must contain the fields 'policy', 'x-amz-algorithm', "
                                   "'x-amz-credential', 'x-amz-date' and 'x-amz-signature' before the file."));
    }
    if (*algorithm != QLatin1String(SigV4::kAlgorithm)) {
        return Fail(400, "InvalidArgument", QStringLiteral("The x-amz-algorithm must be AWS4-HMAC-SHA256."));
    }
    const QStringList scope = credential->split(QLatin1Char('/'));
    if (scope.size() != 5 || scope[3] != QLatin1String("s3") || scope[4] != QLatin1String("aws4_request")
        || scope[1].size() != 8 || !amzDate->startsWith(scope[1])) {
        return Fail(400, "InvalidArgument",
                    QStringLiteral("The x-amz-credential is malformed or does not match x-amz-date."));
    }
    if (scope[0] != credentials.accessKey) {
        return Fail(403, "InvalidAccessKeyId",
                    QStringLiteral("The AWS Access Key Id you provided does not exist in our records."));
    }
    if (scope[2] != credentials.region) {
        return Fail(400, "AuthorizationQueryParametersError",
                    QStringLiteral("The region '%1' is wrong; expecting '%2'.").arg(scope[2], credentials.region));
    }
    const QString expected =
        SigV4::PolicySignature(credentials.secretKey, scope[1], credentials.region, policy->toLatin1());
    if (!SigV4::ConstantTimeEquals(expected.toLatin1(), signature->toLatin1())) {
        return Fail(403, "SignatureDoesNotMatch",
                    QStringLiteral("The request signature we calculated does not match the signature you "
                                   "provided. Check your key and signing method."));
    }

    const auto decoded = QByteArray::fromBase64Encoding(policy->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QJsonDocument document = decoded ? QJsonDocument::fromJson(*decoded) : QJsonDocument();
    if (!document.isObject()) {
        return BadPolicy(QStringLiteral("Invalid JSON."));
    }
    const QJsonObject root = document.object();
    const QDateTime expiration = ParseExpiration(root.value(QStringLiteral("expiration")).toString());
    if (!expiration.isValid()) {
        return BadPolicy(QStringLiteral("Missing or invalid expiration."));
    }
    if (expiration.toUTC() <= now.toUTC()) {
        return Denied(QStringLiteral("Policy expired."));
    }
    if (!root.value(QStringLiteral("conditions")).isArray()) {
        return BadPolicy(QStringLiteral("Missing required field conditions."));
    }

    QSet<QString> covered;
    for (const QJsonValue condition : root.value(QStringLiteral("conditions")).toArray()) {
        QString op;
        QString name;
        QJsonValue operand;
        if (condition.isObject() && condition.toObject().size() == 1) {
            const QJsonObject object = condition.toObject();
            op = QStringLiteral("eq");
            name = object.begin().key().toLower();
            operand = object.begin().value();
        } else if (condition.isArray() && condition.toArray().size() == 3) {
            const QJsonArray array = condition.toArray();
            op = array[0].toString().toLower();
            if (op == QLatin1String("content-length-range")) {
                const double low = array[1].toDouble(-1);
                const double high = array[2].toDouble(-1);
                if (!array[1].isDouble() || !array[2].isDouble() || low < 0 || high < low) {
                    return BadPolicy(QStringLiteral("Invalid content-length-range."));
                }
                if (static_cast<double>(fileSize) > high) {
                    return Fail(400, "EntityTooLarge",
                                QStringLiteral("Your proposed upload exceeds the maximum allowed size."));
                }
                if (static_cast<double>(fileSize) < low) {
                    return Fail(400, "EntityTooSmall",
                                QStringLiteral("Your proposed upload is smaller than the minimum allowed size."));
                }
                continue;
            }
            const QString variable = array[1].toString();
            if (!variable.startsWith(QLatin1Char('$'))) {
                return BadPolicy(QStringLiteral("Condition names a field without '$': %1").arg(ConditionText(condition)));
            }
            name = variable.mid(1).toLower();
            operand = array[2];
        }
        if (name.isEmpty() || !operand.isString() || (op != QLatin1String("eq") && op != QLatin1String("starts-with"))) {
            return BadPolicy(QStringLiteral("Unsupported condition: %1").arg(ConditionText(condition)));
        }
        const QString want = operand.toString();
        const QString* have = name == QLatin1String("bucket") ? &bucket : field(name);
        const bool holds = have
            && (op == QLatin1String("eq") ? *have == want : have->startsWith(want));
        if (!holds) {
            return Denied(QStringLiteral("Policy Condition failed: %1").arg(ConditionText(condition)));
        }
        covered.insert(name);
    }

    for (const auto& [name, value] : byName) {
        Q_UNUSED(value);
        const bool exempt = name == QLatin1String("policy") || name == QLatin1String("x-amz-signature")
            || name == QLatin1String("file") || name.startsWith(QLatin1String("x-ignore-"));
        if (!exempt && !covered.contains(name)) {
            return Denied(QStringLiteral("Extra input fields: %1").arg(name));
        }
    }
    Verdict verdict;
    verdict.valid = true;
    verdict.status = 200;
    return verdict;
}

}  // namespace devserver
}  // namespace kaduhoz
