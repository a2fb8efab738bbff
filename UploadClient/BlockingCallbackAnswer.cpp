/*
 * Turns the text of a server answer into a component id and name, or into nothing. The text is
 * parsed, its "data" and "code" members are checked, and only then are the two values converted to
 * wide text.
 */
#include "BlockingCallbackAnswer.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/StringUtil.h>

#include <QString>

#include <json/json.h>

#include <exception>

namespace kaduhoz {

namespace {

// Integers travel beside the double because a double cannot hold them all: 9007199254740993
// arrives exactly in exactSigned, while asDouble() gives 9007199254740992.
QString NumberText(const Json::Value& value)
{
    std::optional<std::int64_t> exactSigned;
    std::optional<std::uint64_t> exactUnsigned;
    if (value.isInt64())
        exactSigned = value.asLargestInt();
    else if (value.isUInt64())
        exactUnsigned = value.asLargestUInt();
    return tovi::StringUtil::NumberText(exactSigned, exactUnsigned, value.asDouble());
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

        // On a const value, operator[] yields null for a missing key, so an absent "data" fails
        // the isObject() check.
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
        // JsonCpp's isDouble() is also true for integers: 42 goes through NumberText, "42" through
        // JsonText.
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
