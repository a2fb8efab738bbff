#include "BlockingCallbackAnswer.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/StringUtil.h>

#include <QString>

#include <json/json.h>

#include <exception>

namespace kaduhoz {

namespace {

// An integer keeps its exact digits (a double loses them beyond 2^53); any
// other number is written without fraction digits.
QString NumberText(const Json::Value& value)
{
    if (value.isInt64())
    {
        return QString::number(static_cast<qlonglong>(value.asLargestInt()));
    }
    if (value.isUInt64())
    {
        return QString::number(static_cast<qulonglong>(value.asLargestUInt()));
    }
    return QString::number(value.asDouble(), 'f', 0);
}

std::wstring JsonText(const Json::Value& value)
{
    return tovi::StringUtil::ToWString(value.asString());
}

} // namespace

std::optional<BlockingCallbackAnswer> ReadBlockingCallbackAnswer(const std::string& response)
{
    try
    {
        Json::Reader reader;
        Json::Value parsed;
        reader.parse(response, parsed);  // the verdict is not needed: the checks below reject anything unusable
        const Json::Value& root = parsed;

        const Json::Value& data = root["data"];
        if (!data.isObject())
        {
            return std::nullopt;
        }
        if (JsonText(root["code"]) != L"success")
        {
            return std::nullopt;
        }

        BlockingCallbackAnswer answer;
        const Json::Value& id = data["id"];
        answer.componentId = id.isDouble() ? NumberText(id).toStdWString() : JsonText(id);
        answer.name = JsonText(data["name"]);
        return answer;
    }
    catch (const std::exception& e)
    {
        IHozLogger::Get()->LogError(HozLogObject(QStringLiteral("fail to call back component upload:")
                                                 + QString::fromUtf8(e.what())));
    }
    return std::nullopt;
}

} // namespace kaduhoz
