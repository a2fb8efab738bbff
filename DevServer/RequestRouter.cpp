/*
 * Answers HTTP requests in four roles picked by path prefix: store, storage, platform and control.
 * Handle passes a request to its role's handler, which returns a Response value; all but the
 * control role first look for an injected fault. The roles meet in the settings and in the shared
 * ServerState: IssuePolicy signs the form that StoragePost later verifies with the same keys, and
 * an object taken in by StoreUpload can then be registered by PlatformCallback. With an external
 * store configured, the callback asks that store first and answers through Response::later.
 */
#include "RequestRouter.h"

#include "AsciiCase.h"
#include "ExternalStore.h"
#include "MultiPartParser.h"
#include "FormFieldTable.h"
#include "ServerState.h"
#include "SigV4.h"
#include "StoragePolicy.h"
#include "StorageReceiver.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include <cctype>
#include <map>

namespace kaduhoz {
namespace devserver {

namespace {

using Response = RequestRouter::Response;

const std::string kJsonType = "application/json; charset=utf-8";

// The decoded bytes are read as UTF-8, so "%C3%A9" becomes one character.
QString Decode(std::string_view text)
{
    return QUrl::fromPercentEncoding(QByteArray(text.data(), static_cast<int>(text.size())));
}

std::string_view PathOf(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

// Query values, percent-decoded as RFC 3986 says ("+" stays "+"); the first
// occurrence of a name wins.
std::map<QString, QString> QueryOf(std::string_view target)
{
    std::map<QString, QString> query;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return query;
    }
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // When no "&" is left the rest becomes empty, which ends the loop; empty pairs, as in
        // "a=1&&b=2", are passed over.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        // The pair is split before it is decoded, so an escaped separator stays data: "name=a%26b"
        // gives name the value "a&b".
        const QString name = Decode(pair.substr(0, eq));
        const QString value = eq == std::string_view::npos ? QString() : Decode(pair.substr(eq + 1));
        // emplace leaves an existing entry alone, which is what lets the first occurrence win. A
        // name without "=" gets an empty value, which the callers treat like a missing one.
        query.emplace(name, value);
    }
    return query;
}

// Path segments after the leading "/", each percent-decoded.
QStringList SegmentsOf(std::string_view path)
{
    QStringList segments;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // Splitting comes before decoding, so "%2F" does not make a new segment. The list has at least
    // one entry, and a trailing slash adds an empty one: "/storage/b/" gives "storage", "b" and
    // "".
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.append(Decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Accepts both letter cases, so code that compares or builds keys has to lower the text itself.
bool IsMd5(const QString& text)
{
    if (text.size() != 32) {
        return false;
    }
    for (const QChar c : text) {
        // toLatin1 gives 0 for a character outside Latin-1, which is no hexadecimal digit. The
        // second test refuses the upper half of Latin-1 whatever the C locale says about it.
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7F) {
            return false;
        }
    }
    return true;
}

std::string ToStd(const QByteArray& bytes)
{
    return bytes.toStdString();
}

Response JsonResponse(int status, const QJsonObject& object)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", kJsonType);
    response.body = ToStd(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return response;
}

// The error shape of the store routes, an object with a single "error" member; the control routes
// and unknown paths answer with it as well.
Response StoreError(int status, const QString& message)
{
    return JsonResponse(status, QJsonObject{{QStringLiteral("error"), message}});
}

// The shape of the platform's answers. The HTTP status and the code are independent: a refused
// argument goes out as status 200 with the code "invalid_request".
Response Envelope(int status, const QString& code, const QString& message, const QJsonValue& data)
{
    return JsonResponse(status, QJsonObject{{QStringLiteral("code"), code},
                                            {QStringLiteral("message"), message},
                                            {QStringLiteral("data"), data}});
}

Response Success(const QJsonObject& data)
{
    return Envelope(200, QStringLiteral("success"), QString(), data);
}

QString XmlEscape(const QString& text)
{
    // The apostrophe is replaced last; done first, the "&" of its entity would be escaped a second
    // time.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&apos;"));
}

Response StorageError(int status, const char* code, const QString& message)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/xml");
    // Both texts go in with one arg call, so a "%1" or "%2" inside the message is not taken for a
    // place marker.
    response.body = ToStd(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<Error><Code>%1</Code><Message>%2</Message></Error>")
                              .arg(QLatin1String(code), XmlEscape(message))
                              .toUtf8());
    return response;
}

Response Raw(int status, const std::string& body, const char* contentType)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", contentType);
    response.body = body;
    return response;
}

// The array keeps the order of the form fields, which the object built by the next function does
// not, as QJsonObject sorts its keys.
QJsonArray FormParametersArray(const StoragePolicy::Fields& fields)
{
    QJsonArray array;
    for (const auto& [name, value] : fields.form) {
        array.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("value"), value}});
    }
    return array;
}

QJsonObject FormParametersObject(const StoragePolicy::Fields& fields)
{
    QJsonObject object;
    for (const auto& [name, value] : fields.form) {
        object.insert(name, value);
    }
    return object;
}

// Brings an ETag into the form of a lowercase md5: "\"AB12\"" with its quotes becomes ab12. The
// length test keeps a lone quote from counting as both the opening and the closing one.
QString Unquoted(const std::string& etag)
{
    QString text = QString::fromStdString(etag).trimmed();
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'))) {
        text = text.mid(1, text.size() - 2);
    }
    return text.toLower();
}

bool ConstantTimeEquals(const std::string& a, const QString& b)
{
    return SigV4::ConstantTimeEquals(QByteArray::fromStdString(a), b.toUtf8());
}

// Ties the JSON name of a fault to its member in Faults. Exactly one of the three member pointers
// is set in a row, and its type decides how the value is read and written.
struct FaultField {
    const char* name;
    int Faults::*intMember;
    bool Faults::*boolMember;
    std::string Faults::*textMember;
};

// FaultsToJson and FaultsFromJson both walk this table, so a fault without a row can be neither
// shown nor set. The name matters too: an integer whose name ends in "Status" is checked as an
// HTTP status, any other as milliseconds.
const FaultField kFaultFields[] = {
    {"storageStatus", &Faults::storageStatus, nullptr, nullptr},
    {"storageCloseMidBody", nullptr, &Faults::storageCloseMidBody, nullptr},
    {"storageDelayMs", &Faults::storageDelayMs, nullptr, nullptr},
    {"storeStatus", &Faults::storeStatus, nullptr, nullptr},
    {"storeRawBody", nullptr, nullptr, &Faults::storeRawBody},
    {"storeDelayMs", &Faults::storeDelayMs, nullptr, nullptr},
    {"platformStatus", &Faults::platformStatus, nullptr, nullptr},
    {"platformRawBody", nullptr, nullptr, &Faults::platformRawBody},
    {"platformDelayMs", &Faults::platformDelayMs, nullptr, nullptr},
};

}  // namespace

RequestRouter::RequestRouter(ServerState& state, Settings settings)
    : m_state(state), m_settings(std::move(settings))
{
    // Reads m_settings because the parameter has been moved from. Without an endpoint m_external
    // stays null, and PlatformCallback takes that to mean that the objects are in this server.
    if (!m_settings.external.endpoint.isEmpty()) {
        m_external = std::make_unique<ExternalStore>(m_settings.external);
    }
}

// Defined here, where ExternalStore is a complete type, as deleting it through the smart pointer
// requires.
RequestRouter::~RequestRouter() = default;

// Builds the answer that tells a client where and with which form fields to upload. The store
// route asks for the fields as an array, the platform route as an object; the rest is the same for
// both.
QJsonObject RequestRouter::IssuePolicy(const QString& md5, const QString& name, bool fieldsAsArray) const
{
    const PolicyTestHooks& hooks = m_settings.policyTestHooks;
    StoragePolicy::IssueRequest issue;
    issue.bucket = m_settings.bucket;
    // Clients may send the md5 in either case; the key is made from the lowercase form.
    issue.objectKey = StoragePolicy::NewObjectKey(md5.toLower(), name);
    issue.successActionStatus200 = m_settings.successActionStatus200;
    issue.maxBytes = m_settings.maxObjectBytes;
    issue.now = QDateTime::currentDateTimeUtc();
    // Uses the time already read into issue.now, so the policy lasts exactly the configured number
    // of seconds.
    issue.expiration = issue.now.addSecs(hooks.lifetimeSeconds);
    StoragePolicy::Fields fields = StoragePolicy::Issue(
        {m_settings.accessKey, m_settings.secretKey, m_settings.region}, issue);
    // The test hooks change the fields after signing, so that the form no longer fits what was
    // signed and the upload can be seen to fail.
    for (auto& [field, value] : fields.form) {
        if (hooks.tamperSignature && field == QLatin1String("x-amz-signature")) {
            // The result differs from the real signature whatever its first digit is: "0ab"
            // becomes "1ab", and "7ab" becomes "0ab". The signature must not be empty.
            value[0] = value[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        }
        if (hooks.keyOutsidePolicy && field == QLatin1String("key")) {
            value = QStringLiteral("outside/") + value;
            // The key reported beside the form follows the changed field, so the answer names one
            // key and not two.
            fields.objectKey = value;
        }
    }
    return QJsonObject{{QStringLiteral("host"), m_settings.storageUrl},
                       {QStringLiteral("objectKey"), fields.objectKey},
                       {QStringLiteral("formParameters"),
                        fieldsAsArray ? QJsonValue(FormParametersArray(fields)) : QJsonValue(FormParametersObject(fields))}};
}

// The prefixes end in a slash, so neither "/store" alone nor "/storefront" belongs to the store.
// The query is cut off first and has no say.
RequestRouter::Role RequestRouter::RoleFor(std::string_view target)
{
    const std::string_view path = PathOf(target);
    auto under = [path](std::string_view prefix) {
        return path.substr(0, prefix.size()) == prefix;
    };
    if (under("/store/")) {
        return Role::Store;
    }
    if (under("/storage/")) {
        return Role::Storage;
    }
    if (under("/structural/")) {
        return Role::Platform;
    }
    if (under("/__dev/")) {
        return Role::Control;
    }
    return Role::Unknown;
}

// Compares names without regard to ASCII case and takes the first match. A missing header and an
// empty one both give "", so callers cannot tell them apart.
std::string RequestRouter::HeaderValue(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (AsciiCase::Equals(key, name)) {
            return value;
        }
    }
    return {};
}

RequestRouter::Response RequestRouter::Handle(const Request& request, const Faults& faults) const
{
    switch (RoleFor(request.target)) {
    case Role::Store:
        return HandleStore(request, faults);
    case Role::Storage:
        return HandleStorage(request, faults);
    case Role::Platform:
        return HandlePlatform(request, faults);
    case Role::Control:
        // The control routes are not given the faults, so a fault that breaks the other roles can
        // still be read and replaced.
        return HandleControl(request);
    case Role::Unknown:
        break;
    }
    return StoreError(404, QStringLiteral("no such route"));
}

RequestRouter::Response RequestRouter::HandleStore(const Request& request, const Faults& faults) const
{
    Response response;
    // An injected fault comes before any look at the path or method. A raw body without a status
    // goes out with 200, a status without a body gets a short text, and with both set both are
    // used.
    if (faults.storeStatus != 0 || !faults.storeRawBody.empty()) {
        response = faults.storeRawBody.empty()
            ? Raw(faults.storeStatus, "store fault injected", "text/plain")
            : Raw(faults.storeStatus != 0 ? faults.storeStatus : 200, faults.storeRawBody, "application/json");
        response.delayMs = faults.storeDelayMs;
        return response;
    }

    const std::string_view path = PathOf(request.target);
    const bool objects = path == "/store/objects";
    const bool policy = path == "/store/policy";
    // The checks go from route to method to arguments, so a wrong path answers 404 even for a
    // POST, and a bad md5 is reported before a missing name.
    if (!objects && !policy) {
        response = StoreError(404, QStringLiteral("no such route"));
    } else if (request.method != "GET") {
        response = StoreError(405, QStringLiteral("method not allowed"));
    } else {
        const auto query = QueryOf(request.target);
        const auto md5 = query.find(QStringLiteral("md5"));
        const auto name = query.find(QStringLiteral("name"));
        if (md5 == query.end() || md5->second.isEmpty()) {
            response = StoreError(400, QStringLiteral("missing md5"));
        } else if (!IsMd5(md5->second)) {
            // From here on the md5 is well formed. Looking up an object needs nothing else; only
            // the policy route goes on to ask for a name.
            response = StoreError(400, QStringLiteral("md5 must be 32 hexadecimal digits"));
        } else if (objects) {
            response = JsonResponse(200, QJsonObject{{QStringLiteral("md5"), md5->second},
                                                     {QStringLiteral("objectKey"),
                                                      m_state.ObjectKeyForMd5(md5->second)}});
        } else if (name == query.end() || name->second.isEmpty()) {
            response = StoreError(400, QStringLiteral("missing name"));
        } else {
            response = JsonResponse(200, IssuePolicy(md5->second, name->second, true));
        }
    }
    // Set after all the branches, so refusals are delayed as well as successes.
    response.delayMs = faults.storeDelayMs;
    return response;
}

RequestRouter::Response RequestRouter::HandleStorage(const Request& request, const Faults& faults) const
{
    Response response;
    if (faults.storageStatus != 0) {
        // From 400 up the fault looks like a storage error document; a lower status goes out with
        // an empty body.
        response = faults.storageStatus >= 400
            ? StorageError(faults.storageStatus, "InjectedFault", QStringLiteral("storage fault injected"))
            : Raw(faults.storageStatus, std::string(), "application/xml");
        response.delayMs = faults.storageDelayMs;
        return response;
    }

    const QStringList segments = SegmentsOf(PathOf(request.target));
    // Segment 0 is "storage", segment 1 the bucket, and the rest is the key, joined again with
    // slashes: GET "/storage/b/x/y" with the bucket "b" reads the key "x/y". Each segment was
    // decoded on its own before the join.
    if (segments.size() > 2 && segments[1] == m_settings.bucket && (request.method == "GET" || request.method == "HEAD")) {
        response = StorageObject(segments.mid(2).join(QLatin1Char('/')), request.method == "HEAD");
    } else if (segments.size() != 2 || segments[1].isEmpty()) {
        response = StorageError(404, "NoSuchKey", QStringLiteral("The specified key does not exist."));
    } else if (segments[1] != m_settings.bucket) {
        response = StorageError(404, "NoSuchBucket", QStringLiteral("The specified bucket does not exist."));
    } else if (request.method != "POST" || !request.upload) {
        response = StorageError(405, "MethodNotAllowed",
                                QStringLiteral("The specified method is not allowed against this resource."));
    } else {
        response = StoragePost(request);
    }
    response.delayMs = faults.storageDelayMs;
    return response;
}

// Judges an upload whose body was already received: first its form, then the fields and the single
// file, then the signed policy. The object is handed to the state only after all of these pass, so
// the order also decides which error a client sees when several apply.
RequestRouter::Response RequestRouter::StoragePost(const Request& request) const
{
    const StorageReceiver& upload = *request.upload;
    if (MultiPartParser::BoundaryFromContentType(HeaderValue(request.headers, "Content-Type")).empty()) {
        return StorageError(400, "MalformedPOSTRequest",
                            QStringLiteral("The body of your POST request is not well-formed "
                                           "multipart/form-data: no boundary in the Content-Type."));
    }
    // Asked before Ok(), so that a failed write answers 500 and is not blamed on the form.
    if (upload.WriteFailed()) {
        // The form may well be sound: the fault is ours, and a retry may succeed.
        return StorageError(500, "InternalError",
                            QStringLiteral("We encountered an internal error: %1.")
                                .arg(QString::fromStdString(upload.Error())));
    }
    if (!upload.Ok()) {
        return StorageError(400, "MalformedPOSTRequest",
                            QStringLiteral("The body of your POST request is not well-formed "
                                           "multipart/form-data: %1.")
                                .arg(QString::fromStdString(upload.Error())));
    }

    // Fields count only before the file, as with S3.
    FormFieldTable::Fields fields;
    // Points into the parser's list of parts, which belongs to the upload and is not changed here.
    const MultiPartParser::Part* file = nullptr;
    int fileParts = 0;
    for (const MultiPartParser::Part& part : upload.Parser().Parts()) {
        if (part.isFile) {
            ++fileParts;
            file = file ? file : &part;
        } else if (!file) {
            // Data gives a view, so the value is copied into the table's input. Fields that come
            // after the first file part are left out without an error.
            fields.emplace_back(part.name, std::string(upload.Parser().Data(part)));
        }
    }
    FormFieldTable table;
    std::string repeated;
    if (!table.Build(fields, &repeated)) {
        const StoragePolicy::Verdict verdict = StoragePolicy::RepeatedField(repeated);
        return StorageError(verdict.status, verdict.code.c_str(), verdict.message);
    }
    // The count is tested first, which guarantees that file is not null when its name is read:
    // with no file part, the left side is already true.
    if (fileParts != 1 || file->name != "file") {
        return StorageError(400, "InvalidArgument",
                            QStringLiteral("POST requires exactly one file upload per request, "
                                           "in the field named 'file'."));
    }
    // Because fields after the file were dropped, a "key" sent too late counts as missing.
    // StoreUpload relies on this check, as it dereferences the result of Find("key").
    if (!table.Find("key")) {
        return StorageError(400, "InvalidArgument",
                            QStringLiteral("Bucket POST must contain a field named 'key'.  If it is "
                                           "specified, please check the order of the fields."));
    }
    // Uses the same keys and region as IssuePolicy, the size of the file actually received, and
    // the time now, so an upload can be refused although its policy was good when issued.
    const StoragePolicy::Verdict verdict =
        StoragePolicy::Verify({m_settings.accessKey, m_settings.secretKey, m_settings.region}, m_settings.bucket,
                              table, upload.FileSize(), QDateTime::currentDateTimeUtc());
    if (!verdict.valid) {
        return StorageError(verdict.status, verdict.code.c_str(), verdict.message);
    }
    return StoreUpload(table, upload);
}

// Hands the received file to the state and words the success answer. The caller must have made
// sure that the table has a "key" field.
RequestRouter::Response RequestRouter::StoreUpload(const FormFieldTable& fields, const StorageReceiver& upload) const
{
    const QString key = QString::fromStdString(*fields.Find("key"));
    const QString md5 = upload.FileMd5();
    QString error;
    // Comes before any success answer is built, so a client is not told of an object that could
    // not be taken over.
    if (!m_state.AdoptObject(key, upload.SpoolPath(), md5, upload.FileSize(), &error)) {
        return StorageError(500, "InternalError", error);
    }
    Response response;
    // The form field decides here, not the setting: "200" gives an empty body, "201" an XML
    // description of the object, and any other value or none gives 204.
    const std::string* status = fields.Find("success_action_status");
    if (status && *status == "200") {
        response.status = 200;
    } else if (status && *status == "201") {
        response.status = 201;
        response.headers.emplace_back("Content-Type", "application/xml");
        // In the location the key is percent-encoded with its slashes kept, so "a b/c" appears as
        // "a%20b/c", while the Key element carries it as it is. All five values go in with one arg
        // call, so a "%" followed by a digit in a key is left alone.
        response.body = ToStd(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PostResponse>"
                                             "<Location>%1/%2</Location><Bucket>%3</Bucket><Key>%4</Key>"
                                             "<ETag>\"%5\"</ETag></PostResponse>")
                                  .arg(XmlEscape(m_settings.storageUrl),
                                       XmlEscape(QString::fromLatin1(QUrl::toPercentEncoding(key, "/"))),
                                       XmlEscape(m_settings.bucket), XmlEscape(key), md5)
                                  .toUtf8());
    } else {
        response.status = 204;
    }
    response.headers.emplace_back("ETag", "\"" + md5.toStdString() + "\"");
    return response;
}

RequestRouter::Response RequestRouter::StorageObject(const QString& key, bool head) const
{
    const QString path = m_state.ObjectFile(key);
    const qint64 size = m_state.ObjectSize(key);
    // Either answer can say that there is no such object, so both are checked before a header is
    // built from it.
    if (path.isEmpty() || size < 0) {
        Response response = StorageError(404, "NoSuchKey", QStringLiteral("The specified key does not exist."));
        // An answer to HEAD has no body, so the length of the error document is noted before the
        // document is dropped.
        if (head) {
            response.headLength = static_cast<qint64>(response.body.size());
            response.body.clear();
        }
        return response;
    }
    Response response;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back("ETag", "\"" + m_state.ObjectMd5(key).toStdString() + "\"");
    // HEAD reports just the size; GET passes on the path of the file and does not read the object
    // into memory here.
    if (head) {
        response.headLength = size;
    } else {
        response.file = path;
    }
    return response;
}

RequestRouter::Response RequestRouter::HandlePlatform(const Request& request, const Faults& faults) const
{
    Response response;
    // As in the store role, a fault comes before routing and before the token check, and a raw
    // body without a status goes out with 200.
    if (faults.platformStatus != 0 || !faults.platformRawBody.empty()) {
        const int status = faults.platformStatus != 0 ? faults.platformStatus : 200;
        response = faults.platformRawBody.empty()
            ? Envelope(status, QStringLiteral("fault_injected"),
                       QStringLiteral("injected status %1").arg(status), QJsonValue::Null)
            : Raw(status, faults.platformRawBody, kJsonType.c_str());
        response.delayMs = faults.platformDelayMs;
        return response;
    }

    const QStringList segments = SegmentsOf(PathOf(request.target));
    // Matches /structural/project/{id}/suite/upload/uri, with any id that is not empty.
    const bool policy = segments.size() == 6 && segments[0] == QLatin1String("structural")
        && segments[1] == QLatin1String("project") && !segments[2].isEmpty()
        && segments[3] == QLatin1String("suite") && segments[4] == QLatin1String("upload")
        && segments[5] == QLatin1String("uri");
    // Matches /structural/v2/project/{id}/suite/upload. It also has six segments, but "v2" stands
    // where the other route has "project", so one path cannot match both.
    const bool callback = segments.size() == 6 && segments[0] == QLatin1String("structural")
        && segments[1] == QLatin1String("v2") && segments[2] == QLatin1String("project")
        && !segments[3].isEmpty() && segments[4] == QLatin1String("suite")
        && segments[5] == QLatin1String("upload");

    if (!policy && !callback) {
        response = Envelope(404, QStringLiteral("not_found"), QStringLiteral("no such route"), QJsonValue::Null);
    } else if (!ConstantTimeEquals(HeaderValue(request.headers, "Authorization"), m_settings.token)) {
        response = Envelope(401, QStringLiteral("unauthorized"), QStringLiteral("invalid token"), QJsonValue::Null);
    } else if (request.method != (policy ? "GET" : "POST")) {
        response = Envelope(405, QStringLiteral("method_not_allowed"), QStringLiteral("method not allowed"),
                            QJsonValue::Null);
    } else if (policy) {
        response = PlatformPolicy(segments[2], request);
    } else {
        response = PlatformCallback(segments[3], request);
    }
    response.delayMs = faults.platformDelayMs;
    return response;
}

// Checks the same arguments as the store's policy route but reports a bad one with status 200 and
// a code in the envelope, where the store answers 400.
RequestRouter::Response RequestRouter::PlatformPolicy(const QString& projectId, const Request& request) const
{
    Q_UNUSED(projectId);
    const auto query = QueryOf(request.target);
    const auto md5 = query.find(QStringLiteral("md5"));
    const auto name = query.find(QStringLiteral("name"));
    const QString invalid = QStringLiteral("invalid_request");
    if (md5 == query.end() || md5->second.isEmpty()) {
        return Envelope(200, invalid, QStringLiteral("missing md5"), QJsonValue::Null);
    }
    if (!IsMd5(md5->second)) {
        return Envelope(200, invalid, QStringLiteral("md5 must be 32 hexadecimal digits"), QJsonValue::Null);
    }
    if (name == query.end() || name->second.isEmpty()) {
        return Envelope(200, invalid, QStringLiteral("missing name"), QJsonValue::Null);
    }
    // The final false asks for the form fields as a JSON object, not as the array the store route
    // sends.
    return Success(IssuePolicy(md5->second, name->second, false));
}

RequestRouter::Response RequestRouter::PlatformCallback(const QString& projectId, const Request& request) const
{
    const QString invalid = QStringLiteral("invalid_request");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(request.body.data(), static_cast<int>(request.body.size())), &parseError);
    // Text that does not parse gives a null document, which is no object either, so this one test
    // covers both cases.
    if (!document.isObject()) {
        return Envelope(200, invalid, QStringLiteral("the body is not a JSON object"), QJsonValue::Null);
    }
    const QJsonObject body = document.object();

    ServerState::RegisterInput input;
    input.projectId = projectId;
    input.userId = QString::fromStdString(HeaderValue(request.headers, "X-User-Id"));
    // Links each JSON member to the place its value goes. The order carries meaning: the first
    // three rows are the required ones, so a new optional member belongs after them.
    const std::pair<const char*, QString*> members[] = {
        {"name", &input.name},
        {"md5", &input.md5},
        {"objectKey", &input.objectKey},
        {"categoryCode", &input.categoryCode},
        {"fileSuffix", &input.fileSuffix},
        {"softwareVersion", &input.softwareVersion},
        {"softwareName", &input.softwareName},
        {"yilProjectAppName", &input.yilProjectAppName},
        {"yilProjectAppVersion", &input.yilProjectAppVersion},
    };
    for (std::size_t i = 0; i < sizeof(members) / sizeof(members[0]); ++i) {
        const QString key = QLatin1String(members[i].first);
        const QJsonValue value = body.value(key);
        const bool required = i < 3;
        // A JSON null counts as absent. A missing optional member leaves its field in input as it
        // was.
        if (value.isUndefined() || value.isNull()) {
            if (required) {
                return Envelope(200, invalid, QStringLiteral("missing %1").arg(key), QJsonValue::Null);
            }
            continue;
        }
        if (!value.isString()) {
            return Envelope(200, invalid, QStringLiteral("%1 must be a string").arg(key), QJsonValue::Null);
        }
        // An empty string is refused for a required member only; an optional one may be empty.
        if (required && value.toString().isEmpty()) {
            return Envelope(200, invalid, QStringLiteral("missing %1").arg(key), QJsonValue::Null);
        }
        *members[i].second = value.toString();
    }

    // The uploads came to this server, so the state can judge the object at once.
    if (!m_external) {
        return Register(input);
    }
    // The uploads went to the external store, past this server: the object
    // counts once the store holds it with the callback's bytes. The store may
    // be slow or silent; its answer is awaited without holding a thread.
    Response response;
    // Handle returns before this runs, so input is captured by copy, here and again for the reply.
    // The captured this means that the router has to outlive the pending answers.
    response.later = [this, input](const Executor& executor, Answer answer) {
        m_external->AsyncHead(executor, input.objectKey, [this, input, answer](ExternalStore::Reply head) {
            answer(RegisterExternal(input, head));
        });
    };
    return response;
}

// Finishes the callback once the external store has answered. The object must exist there and its
// ETag must equal the md5 from the callback, both compared in lowercase.
RequestRouter::Response RequestRouter::RegisterExternal(const ServerState::RegisterInput& input,
                                                        const ExternalStore::Reply& head) const
{
    if (head.status != 200 || Unquoted(head.etag) != input.md5.toLower()) {
        // Status 0 carries no HTTP answer, so the message uses the error text of the request;
        // otherwise it names the status that came back.
        const QString seen = head.status == 0 ? head.error : QStringLiteral("HEAD answered %1").arg(head.status);
        return Envelope(200, QStringLiteral("object_not_found"),
                        QStringLiteral("the storage holds no object %1 with that md5 (%2)").arg(input.objectKey, seen),
                        QJsonValue::Null);
    }
    QString error;
    // The object is recorded before Register runs, because registering can end in "object not
    // found".
    if (!m_state.RecordExternalObject(input.objectKey, input.md5.toLower(), head.contentLength, &error)) {
        return Envelope(500, QStringLiteral("internal_error"), error, QJsonValue::Null);
    }
    return Register(input);
}

// Turns the outcome of the registration into an envelope. A missing object is reported with status
// 200 and a code, and only a failure in the server itself gives 500.
RequestRouter::Response RequestRouter::Register(const ServerState::RegisterInput& input) const
{
    const ServerState::RegisterOutcome outcome = m_state.RegisterComponent(input);
    switch (outcome.kind) {
    case ServerState::RegisterOutcome::Kind::ObjectNotFound:
        return Envelope(200, QStringLiteral("object_not_found"),
                        QStringLiteral("the storage holds no object %1 with that md5").arg(input.objectKey),
                        QJsonValue::Null);
    case ServerState::RegisterOutcome::Kind::Failed:
        return Envelope(500, QStringLiteral("internal_error"), outcome.error, QJsonValue::Null);
    // Registering the same component again is a success as well; the two cases differ just in the
    // "exists" member below.
    case ServerState::RegisterOutcome::Kind::Exists:
    case ServerState::RegisterOutcome::Kind::Registered:
        break;
    }
    // A JSON number is handled as a double here, which holds whole numbers exactly up to 2^53.
    const double id = static_cast<double>(outcome.componentId);
    return Success(QJsonObject{{QStringLiteral("componentId"), id},
                               {QStringLiteral("id"), id},
                               {QStringLiteral("exists"), outcome.kind == ServerState::RegisterOutcome::Kind::Exists},
                               {QStringLiteral("name"), outcome.name}});
}

// Checks the secret before it looks at the path, so without it even an unknown control route
// answers 401 and not 404.
RequestRouter::Response RequestRouter::HandleControl(const Request& request) const
{
    // Faults and the recorded requests (tokens among them) are for the one
    // who started the server, not for any local process.
    if (!SigV4::ConstantTimeEquals(QByteArray::fromStdString(HeaderValue(request.headers, kControlHeader)),
                                   m_settings.controlSecret)) {
        return StoreError(401, QStringLiteral("the control routes need the server's secret in %1")
                                   .arg(QLatin1String(kControlHeader)));
    }
    const std::string_view path = PathOf(request.target);
    if (path == "/__dev/faults") {
        if (request.method == "GET") {
            return Raw(200, ToStd(FaultsToJson(m_state.GetFaults())), kJsonType.c_str());
        }
        if (request.method == "POST") {
            Faults faults;
            QString error;
            if (!FaultsFromJson(QByteArray(request.body.data(), static_cast<int>(request.body.size())), &faults,
                                &error)) {
                return StoreError(400, error);
            }
            // Reached only with a fully checked set, so a bad body leaves the current faults in
            // force. The new set replaces the old one as a whole, and the answer shows it in the
            // form GET uses.
            m_state.SetFaults(faults);
            return Raw(200, ToStd(FaultsToJson(faults)), kJsonType.c_str());
        }
        return StoreError(405, QStringLiteral("method not allowed"));
    }
    if (path == "/__dev/requests") {
        if (request.method == "DELETE") {
            // Empties the record and answers 204 without a body, so a test can start from a clean
            // list.
            m_state.ClearRequests();
            Response response;
            response.status = 204;
            return response;
        }
        if (request.method != "GET") {
            return StoreError(405, QStringLiteral("method not allowed"));
        }
        QJsonArray list;
        for (const RecordedRequest& recorded : m_state.Requests()) {
            QJsonArray headers;
            for (const auto& [name, value] : recorded.headers) {
                // Credentials stay in the server: their presence is shown, not their value.
                const bool secret = AsciiCase::Equals(name, "Authorization") || AsciiCase::Equals(name, kControlHeader);
                headers.append(QJsonObject{{QStringLiteral("name"), QString::fromStdString(name)},
                                           {QStringLiteral("value"), secret ? QStringLiteral("(redacted)")
                                                                            : QString::fromStdString(value)}});
            }
            list.append(QJsonObject{{QStringLiteral("method"), QString::fromStdString(recorded.method)},
                                    {QStringLiteral("target"), QString::fromStdString(recorded.target)},
                                    {QStringLiteral("headers"), headers},
                                    {QStringLiteral("bodyLength"), static_cast<double>(recorded.bodyLength)}});
        }
        return Raw(200, ToStd(QJsonDocument(list).toJson(QJsonDocument::Compact)), kJsonType.c_str());
    }
    return StoreError(404, QStringLiteral("no such route"));
}

// Writes every fault in the table, also those that are off, so a reader sees all the names that
// can be set. The same shape is accepted by FaultsFromJson.
QByteArray RequestRouter::FaultsToJson(const Faults& faults)
{
    QJsonObject object;
    for (const FaultField& field : kFaultFields) {
        const QString name = QLatin1String(field.name);
        // The row's one pointer that is set picks the type; a row with neither an integer nor a
        // boolean member must have a text member.
        if (field.intMember) {
            object.insert(name, faults.*field.intMember);
        } else if (field.boolMember) {
            object.insert(name, faults.*field.boolMember);
        } else {
            object.insert(name, QString::fromStdString(faults.*field.textMember));
        }
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Reads a set of faults strictly: an unknown name, a wrong type or a number out of range fails the
// whole call. Values are gathered in a local copy and handed over at the end, so *faults is
// untouched on failure.
bool RequestRouter::FaultsFromJson(const QByteArray& json, Faults* faults, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("faults must be a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    Faults parsed;  // fields not named are off
    for (auto it = object.begin(); it != object.end(); ++it) {
        const FaultField* field = nullptr;
        for (const FaultField& candidate : kFaultFields) {
            if (it.key() == QLatin1String(candidate.name)) {
                field = &candidate;
            }
        }
        // An unknown name is an error rather than ignored, so a misspelt fault does not look as if
        // it had been set.
        if (!field) {
            *error = QStringLiteral("unknown fault %1").arg(it.key());
            return false;
        }
        const QJsonValue value = it.value();
        if (field->intMember) {
            // Anything that is not a number becomes -1, which the range check below refuses.
            const double number = value.toDouble(-1.0);
            const bool status = it.key().endsWith(QLatin1String("Status"));
            // The range is tested before the cast, since converting a double that does not fit an
            // int is undefined. The last comparison refuses fractions: 1.5 is cut to 1 and no
            // longer matches.
            const bool whole = value.isDouble() && number >= 0 && number <= 600000
                && number == static_cast<int>(number);
            // Zero means off and is allowed for a status too. So 99 and 700 are refused for
            // "storeStatus" but are fine for "storeDelayMs", and 503 passes for both.
            if (!whole || (status && number != 0 && (number < 100 || number > 599))) {
                *error = status ? QStringLiteral("%1 must be 0 or an HTTP status from 100 to 599").arg(it.key())
                                : QStringLiteral("%1 must be a whole number of milliseconds up to 600000")
                                      .arg(it.key());
                return false;
            }
            parsed.*field->intMember = static_cast<int>(number);
        } else if (field->boolMember) {
            if (!value.isBool()) {
                *error = QStringLiteral("%1 must be true or false").arg(it.key());
                return false;
            }
            parsed.*field->boolMember = value.toBool();
        } else {
            if (!value.isString()) {
                *error = QStringLiteral("%1 must be a string").arg(it.key());
                return false;
            }
            parsed.*field->textMember = value.toString().toStdString();
        }
    }
    *faults = parsed;
    return true;
}

}  // namespace devserver
}  // namespace kaduhoz
