/*
 * Builds signed upload forms for an S3-style storage host and judges the forms that come back.
 * Issue writes a JSON list of conditions, encodes it as base64, signs that text and returns it
 * with the matching form fields. Verify goes the other way: it finds the signing fields, checks
 * the credential's scope, then the signature, and only then decodes the policy and tries its
 * conditions on the form. Each step returns a Verdict, and the first one that is not valid ends
 * the run and becomes the answer. Conditions that hold record the field they name in a shared set,
 * which the last step uses to refuse fields the policy does not mention.
 */
#include "StoragePolicy.h"

#include "AsciiCase.h"
#include "SigV4.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUuid>

#include <set>

namespace kaduhoz {
namespace devserver {

namespace {

using Verdict = StoragePolicy::Verdict;

// `valid` keeps its default of false, so a verdict made here is a refusal whatever the status.
Verdict Fail(int status, const char* code, const QString& message)
{
    Verdict verdict;
    verdict.status = status;
    verdict.code = code;
    verdict.message = message;
    return verdict;
}

// For a policy that can be read but has expired or does not fit the form, hence 403; BadPolicy
// answers 400 when the document itself cannot be used.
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
    // A QJsonDocument holds only an array or an object, so a condition of another type, such as a
    // bare string, is shown as "{}".
    const QJsonDocument document =
        condition.isArray() ? QJsonDocument(condition.toArray()) : QJsonDocument(condition.toObject());
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

QDateTime ParseExpiration(const QString& text)
{
    // Text that fits neither format, including the empty string of a missing member, gives an
    // invalid QDateTime, which DecodePolicy refuses.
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
    // Runs after the separators are replaced: "../a.txt" is ".._a.txt" by now and ends as
    // "__a.txt". The "_" put in parts what is left, so "..." becomes "_." and no new ".." can
    // form.
    out.replace(QStringLiteral(".."), QStringLiteral("_"));
    // An empty name would leave the object key ending in "/", and "." would mean the folder
    // itself.
    if (out.isEmpty() || out == QLatin1String(".")) {
        out = QStringLiteral("_");
    }
    return out;
}

QString StoragePolicy::NewObjectKey(const QString& md5, const QString& name)
{
    // The random UUID keeps two uploads with the same MD5 and the same name from sharing a key.
    return md5 + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('/')
        + SafeName(name);
}

StoragePolicy::Fields StoragePolicy::Issue(const Credentials& credentials, const IssueRequest& request)
{
    // Both stamps come from the same `now`, because CheckScope wants x-amz-date to start with the
    // date inside the credential.
    const QString date = SigV4::DateStamp(request.now);
    const QString amzDate = SigV4::AmzDate(request.now);
    const QString credential = SigV4::Credential(credentials.accessKey, date, credentials.region);
    const QString algorithm = QLatin1String(SigV4::kAlgorithm);

    // The bucket is a condition but not a form field; Verify compares it with the bucket of the
    // request.
    QJsonArray conditions{QJsonObject{{QStringLiteral("bucket"), request.bucket}},
                          QJsonArray{QStringLiteral("eq"), QStringLiteral("$key"), request.objectKey}};
    if (request.successActionStatus200) {
        conditions.append(QJsonObject{{QStringLiteral("success_action_status"), QStringLiteral("200")}});
    }
    // JSON numbers are doubles here, which hold whole byte counts exactly up to 2^53.
    conditions.append(QJsonArray{QStringLiteral("content-length-range"), 0, static_cast<double>(request.maxBytes)});
    // These three fields are sent with the form, so each needs its own condition or CheckCoverage
    // refuses it as an extra field.
    conditions.append(QJsonObject{{QStringLiteral("x-amz-algorithm"), algorithm}});
    conditions.append(QJsonObject{{QStringLiteral("x-amz-credential"), credential}});
    conditions.append(QJsonObject{{QStringLiteral("x-amz-date"), amzDate}});
    const QJsonObject document{
        {QStringLiteral("expiration"), request.expiration.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("conditions"), conditions}};
    // The signature covers this base64 text, not the JSON, so the form has to carry exactly these
    // bytes.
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
    // Goes with the condition added under the same flag: the condition without the field would
    // fail, and the field without the condition would count as extra.
    if (request.successActionStatus200) {
        fields.form.emplace_back(QStringLiteral("success_action_status"), QStringLiteral("200"));
    }
    return fields;
}

namespace {

// The fields that sign the form.
struct SignedFields {
    // Borrowed pointers into the posted fields; null means the field was not sent. They must not
    // outlive the table they came from.
    const std::string* policy = nullptr;
    const std::string* algorithm = nullptr;
    const std::string* credential = nullptr;
    const std::string* amzDate = nullptr;
    const std::string* signature = nullptr;
};

Verdict Valid()
{
    Verdict verdict;
    verdict.valid = true;
    verdict.status = 200;
    return verdict;
}

// On success all five pointers in `out` are set, which lets the later steps dereference them
// without a check.
Verdict FindSignedFields(const FormFieldTable& fields, SignedFields* out)
{
    out->policy = fields.Find("policy");
    out->algorithm = fields.Find("x-amz-algorithm");
    out->credential = fields.Find("x-amz-credential");
    out->amzDate = fields.Find("x-amz-date");
    out->signature = fields.Find("x-amz-signature");
    if (!out->policy || !out->algorithm || !out->credential || !out->amzDate || !out->signature) {
        return Fail(400, "InvalidArgument",
                    QStringLiteral("Bucket POST must contain the fields 'policy', 'x-amz-algorithm', "
                                   "'x-amz-credential', 'x-amz-date' and 'x-amz-signature' before the file."));
    }
    if (*out->algorithm != SigV4::kAlgorithm) {
        return Fail(400, "InvalidArgument", QStringLiteral("The x-amz-algorithm must be AWS4-HMAC-SHA256."));
    }
    return Valid();
}

// The credential's scope: access key, date, region, service, terminator.
Verdict CheckScope(const StoragePolicy::Credentials& credentials, const SignedFields& form, QStringList* scope)
{
    *scope = QString::fromStdString(*form.credential).split(QLatin1Char('/'));
    // Splitting keeps empty parts, so "key//region/s3/aws4_request" still has five. The length
    // check on the date catches that case, since every string starts with the empty one. An access
    // key that contains "/" gives more than five parts and is refused.
    const QStringList& parts = *scope;
    if (parts.size() != 5 || parts[3] != QLatin1String("s3") || parts[4] != QLatin1String("aws4_request")
        || parts[1].size() != 8 || !QString::fromStdString(*form.amzDate).startsWith(parts[1])) {
        return Fail(400, "InvalidArgument",
                    QStringLiteral("The x-amz-credential is malformed or does not match x-amz-date."));
    }
    if (parts[0] != credentials.accessKey) {
        return Fail(403, "InvalidAccessKeyId",
                    QStringLiteral("The AWS Access Key Id you provided does not exist in our records."));
    }
    if (parts[2] != credentials.region) {
        return Fail(400, "AuthorizationQueryParametersError",
                    QStringLiteral("The region '%1' is wrong; expecting '%2'.").arg(parts[2], credentials.region));
    }
    return Valid();
}

// `date` is the scope's date from the credential, already matched to x-amz-date. The signature is
// computed over the policy text as received, before any decoding, so the way the client laid out
// its JSON does not matter.
Verdict CheckSignature(const StoragePolicy::Credentials& credentials, const QString& date, const SignedFields& form)
{
    const QByteArray policy = QByteArray::fromStdString(*form.policy);
    const QString expected = SigV4::PolicySignature(credentials.secretKey, date, credentials.region, policy);
    if (!SigV4::ConstantTimeEquals(expected.toLatin1(), QByteArray::fromStdString(*form.signature))) {
        return Fail(403, "SignatureDoesNotMatch",
                    QStringLiteral("The request signature we calculated does not match the signature you "
                                   "provided. Check your key and signing method."));
    }
    return Valid();
}

// The policy document once its signature holds: a JSON object that has not
// expired and holds a list of conditions.
Verdict DecodePolicy(const std::string& policy, const QDateTime& now, QJsonArray* conditions)
{
    // With this option a stray character makes the decoding fail instead of being skipped. The
    // document then stays null and is refused as invalid JSON.
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(policy), QByteArray::AbortOnBase64DecodingErrors);
    const QJsonDocument document = decoded ? QJsonDocument::fromJson(*decoded) : QJsonDocument();
    if (!document.isObject()) {
        return BadPolicy(QStringLiteral("Invalid JSON."));
    }
    const QJsonObject root = document.object();
    const QDateTime expiration = ParseExpiration(root.value(QStringLiteral("expiration")).toString());
    if (!expiration.isValid()) {
        return BadPolicy(QStringLiteral("Missing or invalid expiration."));
    }
    // A policy whose expiration equals `now` has already expired. Both sides are turned to UTC so
    // that the clock's time zone plays no part.
    if (expiration.toUTC() <= now.toUTC()) {
        return Denied(QStringLiteral("Policy expired."));
    }
    if (!root.value(QStringLiteral("conditions")).isArray()) {
        return BadPolicy(QStringLiteral("Missing required field conditions."));
    }
    *conditions = root.value(QStringLiteral("conditions")).toArray();
    return Valid();
}

// The caller has made sure that `range` has three elements. Both limits are inclusive: with 0 and
// 1000, a file of 1000 bytes passes and one of 1001 is too large. No field is marked as covered,
// as the range speaks of the file's size.
Verdict CheckLengthRange(const QJsonArray& range, qint64 fileSize)
{
    const double low = range[1].toDouble(-1);
    const double high = range[2].toDouble(-1);
    if (!range[1].isDouble() || !range[2].isDouble() || low < 0 || high < low) {
        return BadPolicy(QStringLiteral("Invalid content-length-range."));
    }
    if (static_cast<double>(fileSize) > high) {
        return Fail(400, "EntityTooLarge", QStringLiteral("Your proposed upload exceeds the maximum allowed size."));
    }
    if (static_cast<double>(fileSize) < low) {
        return Fail(400, "EntityTooSmall",
                    QStringLiteral("Your proposed upload is smaller than the minimum allowed size."));
    }
    return Valid();
}

// One condition; `covered` gets the field it names. The field names of
// conditions follow the form's rule: case does not count.
Verdict CheckCondition(const QJsonValue& condition, const FormFieldTable& fields, const QString& bucket,
                       qint64 fileSize, std::set<std::string>* covered)
{
    QString op;
    std::string name;
    QJsonValue operand;
    // Brings both notations to one form. {"acl": "private"} becomes op "eq", name "acl", operand
    // "private"; ["starts-with", "$key", "u/"] becomes name "key", operand "u/". Any other shape
    // leaves the name empty and is refused below as unsupported.
    if (condition.isObject() && condition.toObject().size() == 1) {
        const QJsonObject object = condition.toObject();
        op = QStringLiteral("eq");
        name = AsciiCase::Lower(object.begin().key().toStdString());
        operand = object.begin().value();
    } else if (condition.isArray() && condition.toArray().size() == 3) {
        const QJsonArray array = condition.toArray();
        op = array[0].toString().toLower();
        // Has to come before the test for "$", because the second element here is a number and not
        // a field name.
        if (op == QLatin1String("content-length-range")) {
            return CheckLengthRange(array, fileSize);
        }
        const QString variable = array[1].toString();
        if (!variable.startsWith(QLatin1Char('$'))) {
            return BadPolicy(QStringLiteral("Condition names a field without '$': %1").arg(ConditionText(condition)));
        }
        name = AsciiCase::Lower(variable.mid(1).toStdString());
        operand = array[2];
    }
    // The operand must be a JSON string: {"success_action_status": 200} is refused, while the same
    // with "200" in quotes is accepted. A lone "$" ends here too, with an empty name.
    if (name.empty() || !operand.isString() || (op != QLatin1String("eq") && op != QLatin1String("starts-with"))) {
        return BadPolicy(QStringLiteral("Unsupported condition: %1").arg(ConditionText(condition)));
    }
    const std::string want = operand.toString().toStdString();
    const std::string bucketName = bucket.toStdString();
    // "bucket" is looked up in the request's own bucket, since Issue puts no such field into the
    // form.
    const std::string* have = name == "bucket" ? &bucketName : fields.Find(name);
    // A field that was not sent fails either operator. An empty operand makes "starts-with" accept
    // any value, but the field must still be there. A value shorter than the prefix compares
    // unequal.
    const bool holds = have && (op == QLatin1String("eq") ? *have == want : have->compare(0, want.size(), want) == 0);
    if (!holds) {
        return Denied(QStringLiteral("Policy Condition failed: %1").arg(ConditionText(condition)));
    }
    // Reached only when the condition holds. A field may have several conditions; the set keeps
    // its name once.
    covered->insert(name);
    return Valid();
}

// Every field but the signature, the policy, the file and "x-ignore-*" needs a condition.
Verdict CheckCoverage(const FormFieldTable& fields, const std::set<std::string>& covered)
{
    for (const auto& [name, value] : fields.ByName()) {
        Q_UNUSED(value);
        // The policy cannot hold a condition on its own text or on the signature made from it, so
        // these two are exempt. 9 is the length of "x-ignore-".
        const bool exempt = name == "policy" || name == "x-amz-signature" || name == "file"
            || name.compare(0, 9, "x-ignore-") == 0;
        if (!exempt && covered.count(name) == 0) {
            return Denied(QStringLiteral("Extra input fields: %1").arg(QString::fromStdString(name)));
        }
    }
    return Valid();
}

}  // namespace

// Public so that a caller who builds the FormFieldTable itself can give the same answer as the
// Verify overload that takes a list.
StoragePolicy::Verdict StoragePolicy::RepeatedField(const std::string& name)
{
    return Fail(400, "InvalidArgument",
                QStringLiteral("The form names the field '%1' more than once (names do not differ by case).")
                    .arg(QString::fromStdString(name)));
}

StoragePolicy::Verdict StoragePolicy::Verify(const Credentials& credentials, const QString& bucket,
                                             const std::vector<std::pair<std::string, std::string>>& fields,
                                             qint64 fileSize, const QDateTime& now)
{
    FormFieldTable table;
    std::string repeated;
    if (!table.Build(fields, &repeated)) {
        return RepeatedField(repeated);
    }
    return Verify(credentials, bucket, table, fileSize, now);
}

StoragePolicy::Verdict StoragePolicy::Verify(const Credentials& credentials, const QString& bucket,
                                             const FormFieldTable& fields, qint64 fileSize, const QDateTime& now)
{
    SignedFields form;
    QStringList scope;
    QJsonArray conditions;
    // The order matters: CheckScope needs the pointers found here, scope[1] exists only once
    // CheckScope has passed, and the policy's content is not read until its signature matches.
    Verdict verdict = FindSignedFields(fields, &form);
    if (verdict.valid) {
        verdict = CheckScope(credentials, form, &scope);
    }
    if (verdict.valid) {
        verdict = CheckSignature(credentials, scope[1], form);
    }
    if (verdict.valid) {
        verdict = DecodePolicy(*form.policy, now, &conditions);
    }
    std::set<std::string> covered;
    // Stops at the first condition that fails. An empty list skips the loop and covers nothing, so
    // the required x-amz-* fields are then refused by CheckCoverage.
    for (int i = 0; verdict.valid && i < conditions.size(); ++i) {
        verdict = CheckCondition(conditions[i], fields, bucket, fileSize, &covered);
    }
    if (verdict.valid) {
        verdict = CheckCoverage(fields, covered);
    }
    return verdict;
}

}  // namespace devserver
}  // namespace kaduhoz
