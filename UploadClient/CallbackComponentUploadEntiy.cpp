/*
 * Builds the JSON body that registers an uploaded file, joining the caller's record with values
 * read from the host. One object is filled from both sources and serialised, and the same bytes
 * are logged and returned.
 */
#include "CallbackComponentUploadEntiy.h"

#include <HostServices/AppService.h>
#include <HostServices/IComponent.h>
#include <HostServices/IHozLogger.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kaduhoz {

CallbackComponentUploadEntiy::CallbackComponentUploadEntiy() = default;
CallbackComponentUploadEntiy::CallbackComponentUploadEntiy(const CallbackComponentUploadEntiy& other) = default;
CallbackComponentUploadEntiy& CallbackComponentUploadEntiy::operator=(const CallbackComponentUploadEntiy& other) = default;
CallbackComponentUploadEntiy::~CallbackComponentUploadEntiy() = default;

namespace {

// The result is a JSON string even for empty text, so an unset member is sent as "" and its key
// stays in the body.
QJsonValue Str(const std::wstring& text)
{
    return QJsonValue(QString::fromStdWString(text));
}

} // namespace

QByteArray BuildCallbackBody(const CallbackComponentUploadEntiy& entity)
{
    // The host may change its name and version at run time: never cache them.
    AppService* appService = AppService::Get();

    // The order of the insertions has no effect on the output, since QJsonObject sorts its keys;
    // inserting a key twice would replace the first value.
    QJsonObject object;
    object.insert(QStringLiteral("categoryCode"), Str(entity.categoryCode));
    object.insert(QStringLiteral("name"), Str(entity.name));
    object.insert(QStringLiteral("fileSuffix"), Str(IComponent::FileSuffix));
    object.insert(QStringLiteral("objectKey"), Str(entity.objectKey));
    object.insert(QStringLiteral("md5"), Str(entity.md5));
    object.insert(QStringLiteral("softwareVersion"), Str(appService->GeFormattedProductVersion(L"0.0")));
    object.insert(QStringLiteral("softwareName"), Str(appService->GetProjectAppName()));
    object.insert(QStringLiteral("yilProjectAppName"), Str(entity.yilProjectAppName));
    object.insert(QStringLiteral("yilProjectAppVersion"), Str(entity.yilProjectAppVersion));

    const QByteArray body = QJsonDocument(object).toJson();

    // toJson() yields UTF-8, so the log text has to be decoded with fromUtf8.
    IHozLogger::Get()->LogInfo(HozLogObject(
        QStringLiteral("request for calling back component upload. request body:") + QString::fromUtf8(body)));

    return body;
}

} // namespace kaduhoz
