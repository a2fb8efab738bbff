#include "UploadPolicyResponseHandler.h"

#include <HostServices/DebugMessageMgr.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kaduhoz {

UploadPolicyResponseHandler::UploadPolicyResponseHandler() = default;
UploadPolicyResponseHandler::UploadPolicyResponseHandler(const UploadPolicyResponseHandler& other) = default;
UploadPolicyResponseHandler& UploadPolicyResponseHandler::operator=(const UploadPolicyResponseHandler& other) = default;
UploadPolicyResponseHandler::~UploadPolicyResponseHandler() = default;

void UploadPolicyResponseHandler::HandleData(const QJsonValue& data)
{
    // toObject() of anything but an object is an empty object.
    const QJsonObject object = data.toObject();
    if (object.isEmpty())
    {
        // "success" without a payload: no policy, and no error either.
        m_result.reset();
        return;
    }

    m_result = std::make_shared<UploadPolicy>();
    if (!m_result)
    {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadPolicyResponseHandler::HandleData", L"m_result为空", L"kaduhoz",
                             L"2026-12-22");
        return;
    }

    m_result->SetHost(object.value(QStringLiteral("host")).toString().toStdWString());

    const QJsonObject formParameters = object.value(QStringLiteral("formParameters")).toObject();
    // keys() is sorted: the fields come out in key order, not in reply order.
    const QStringList keys = formParameters.keys();
    for (const QString& key : keys)
    {
        m_result->SetFormParameter(key.toStdWString(), formParameters.value(key).toString().toStdWString());
    }
}

} // namespace kaduhoz
