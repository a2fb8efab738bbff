/*
 * Runs the platform emulator for tests, points the host's settings at it and fills its storage
 * over HTTP. To store an object, the code hashes the bytes, asks the store address for a policy,
 * copies the policy's form fields into a multipart body and posts that to the policy's host. The
 * object key is then looked up in the server by the same hash. Start must have succeeded before
 * anything is stored, since both requests need a listening server.
 */
#include "DevServerFixture.h"

#include <HostServices/EnvService.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>
#include <support/TestData.h>

#include <cpprest/http_client.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <exception>
#include <vector>

namespace kaduhoz::test {

namespace {

using utility::conversions::to_string_t;

// One blocking exchange; status 0 for a transport failure.
int Exchange(const QString& url, const web::http::method& method, const QByteArray& contentType,
             const QByteArray& body, QByteArray* answer, QString* error)
{
    // A malformed address, a failed connection or a broken transfer surfaces as an exception. All
    // of them become 0, which no HTTP answer uses, so callers can tell them from a refusal by the
    // server.
    try
    {
        web::http::client::http_client client(web::uri(to_string_t(url.toStdString())));
        web::http::http_request request(method);
        // An empty content type means a request without a body, as for the policy query; the body
        // argument is then ignored.
        if (!contentType.isEmpty())
        {
            request.headers().add(U("Content-Type"), to_string_t(contentType.toStdString()));
            // A byte vector: a string body goes through a mistyped buffer cast.
            request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
        }
        // The get() call blocks this thread and rethrows here whatever went wrong in the
        // background task.
        web::http::http_response response = client.request(request).get();
        const std::vector<unsigned char> bytes = response.extract_vector().get();
        *answer = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        // Error statuses are returned like others, with the body already in answer, so the caller
        // can quote it.
        return response.status_code();
    }
    catch (const std::exception& e)
    {
        if (error)
            *error = QString::fromLocal8Bit(e.what());
        return 0;
    }
}

// Builds one form field: delimiter line, header, blank line, value. The closing line break belongs
// to the delimiter that follows.
QByteArray FormPart(const QByteArray& boundary, const QByteArray& name, const QByteArray& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

} // namespace

// The order of the members matters: m_options is declared first, so it is copied before the
// options are moved into the server.
DevServerFixture::DevServerFixture(devserver::DevServerOptions options)
    : m_options(options)
    , m_server(std::move(options))
{
}

DevServerFixture::~DevServerFixture() = default;

bool DevServerFixture::Start(QString* error)
{
    return m_server.Start(error);
}

devserver::DevServer& DevServerFixture::Server()
{
    return m_server;
}

// These settings are shared by the whole process and are not restored by the destructor, so they
// stay in force until something sets them again.
void DevServerFixture::ConfigureHost(const std::wstring& userId)
{
    EnvService::SetRybStructureEndPoint(m_server.PlatformUrl().toStdWString());
    EnvService::SetStoreServiceEndPoint(m_server.StoreUrl().toStdWString());
    UserService::Get()->SetToken(m_options.token.toStdWString());
    UserService::Get()->SetUserId(userId);
}

QString DevServerFixture::StoreObject(const QByteArray& bytes, const QString& name, QString* error)
{
    const QString md5 = Md5Of(bytes);
    // The three-argument arg() fills all places in one pass, so a percent sign in the encoded name
    // is not taken for another place marker.
    const QString policyUrl = QStringLiteral("%1/policy?md5=%2&name=%3")
                                  .arg(m_server.StoreUrl(), md5, UrlEncoder::Encode(name, QStringLiteral("utf-8")));
    QByteArray answer;
    const int policyStatus = Exchange(policyUrl, web::http::methods::GET, QByteArray(), QByteArray(), &answer, error);
    const QJsonObject policy = QJsonDocument::fromJson(answer).object();
    // Text that is not a JSON object parses to an empty object, so the check for host catches it
    // even with status 200.
    if (policyStatus != 200 || !policy.value(QStringLiteral("host")).isString())
    {
        // At status 0 Exchange has already stored the exception's text, which must not be
        // overwritten.
        if (error && policyStatus != 0)
            *error = QStringLiteral("store policy: status %1, body %2").arg(policyStatus).arg(QString::fromUtf8(answer));
        return QString();
    }

    // This text must not occur in the stored bytes or the fields, because the receiver ends a part
    // where it meets the delimiter.
    const QByteArray boundary = "kaduhozfixture7391";
    QByteArray form;
    for (const QJsonValue& field : policy.value(QStringLiteral("formParameters")).toArray())
    {
        const QJsonObject pair = field.toObject();
        form += FormPart(boundary, pair.value(QStringLiteral("name")).toString().toUtf8(),
                         pair.value(QStringLiteral("value")).toString().toUtf8());
    }
    // The file goes last, after the policy's fields, and the final delimiter carries two extra
    // dashes that end the form.
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.toUtf8()
            + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";

    const int uploadStatus = Exchange(policy.value(QStringLiteral("host")).toString(), web::http::methods::POST,
                                      "multipart/form-data; boundary=" + boundary, form, &answer, error);
    // Any 2xx status counts as stored, so 204 passes and 302 fails, whereas the policy query
    // accepts only 200.
    if (uploadStatus < 200 || uploadStatus > 299)
    {
        if (error && uploadStatus != 0)
            *error = QStringLiteral("storage upload: status %1, body %2").arg(uploadStatus).arg(QString::fromUtf8(answer));
        return QString();
    }
    const QString objectKey = m_server.ObjectKeyForMd5(md5);
    if (objectKey.isEmpty() && error)
        *error = QStringLiteral("the storage accepted the form but holds no object for ") + md5;
    return objectKey;
}

QString DevServerFixture::Md5Of(const QByteArray& bytes)
{
    return Md5Hex(bytes);
}

} // namespace kaduhoz::test
