/*
 * Turns the payload of a successful reply into a fresh record in m_result, which the base class
 * returns from Handle. An empty payload leaves no record, while a non-empty one gives a record
 * even if none of the expected keys is present.
 */
#include "ComponentUploadResultHandler.h"

#include <HostServices/DebugMessageMgr.h>
#include <HostServices/StringUtil.h>

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace kaduhoz {

namespace {

// An integer keeps its exact digits: the host would link the wrong component.
QString NumberText(const QJsonValue& value)
{
    // A double holds every whole number exactly only up to 2^53, so 9007199254740993 would turn
    // into 9007199254740992. The variant's type tells whether Qt kept an integer; otherwise both
    // optionals stay empty and only the double carries the value.
    const QVariant variant = value.toVariant();
    std::optional<std::int64_t> exactSigned;
    std::optional<std::uint64_t> exactUnsigned;
    if (variant.userType() == QMetaType::LongLong)
        exactSigned = variant.toLongLong();
    else if (variant.userType() == QMetaType::ULongLong)
        exactUnsigned = variant.toULongLong();
    return tovi::StringUtil::NumberText(exactSigned, exactUnsigned, value.toDouble());
}

} // namespace

ComponentUploadResultHandler::ComponentUploadResultHandler() = default;
ComponentUploadResultHandler::ComponentUploadResultHandler(const ComponentUploadResultHandler& other) = default;
ComponentUploadResultHandler& ComponentUploadResultHandler::operator=(const ComponentUploadResultHandler& other) = default;
ComponentUploadResultHandler::~ComponentUploadResultHandler() = default;

void ComponentUploadResultHandler::HandleData(const QJsonValue& data)
{
    // toObject() gives an empty object for null, an array, a text or an absent value, so these all
    // end like {}.
    const QJsonObject object = data.toObject();
    if (object.isEmpty())
    {
        // "success" without a payload: no record, and no error either.
        m_result.reset();
        return;
    }

    m_result = std::make_shared<ComponentUploadResult>();
    if (!m_result)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::ComponentUploadResultHandler::HandleData", L"m_result为空", L"kaduhoz",
                             L"2026-12-22");
        return;
    }

    const QJsonValue componentId = object.value(QStringLiteral("componentId"));
    // A value that is neither number nor text gives an empty id.
    m_result->componentId =
        (componentId.isDouble() ? NumberText(componentId) : componentId.toString()).toStdWString();
    m_result->exists = object.value(QStringLiteral("exists")).toBool(false);
    m_result->name = object.value(QStringLiteral("name")).toString().toStdWString();
}

} // namespace kaduhoz
