// Reading the blocking callback's answer: any bytes give an answer or nothing,
// never an exception. An answer comes only from a JSON object whose "code" is
// exactly "success" and whose "data" is an object, and then always, unless the
// id or the name is of a type the JSON library will not turn into text.

#include "FuzzCheck.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/StringUtil.h>
#include <UploadClient/BlockingCallbackAnswer.h>

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

bool IsText(const Json::Value& value)
{
    return !value.isArray() && !value.isObject();  // asString() throws on these two only
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kaduhoz::IHozLogger::Install(std::make_shared<kaduhoz::NullHozLogger>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string response(reinterpret_cast<const char*>(data), size);
    std::optional<kaduhoz::BlockingCallbackAnswer> answer;
    try {
        answer = kaduhoz::ReadBlockingCallbackAnswer(response);
    } catch (...) {
        FUZZ_CHECK(false, "the reader never throws");
    }

    // The same text seen through jsoncpp here, guarded, as the oracle.
    Json::Value root;
    Json::Reader().parse(response, root);
    bool accepted = false;
    bool readable = false;
    Json::Value id;
    Json::Value name;
    try {
        if (root.isObject() && root["data"].isObject() && root["code"].isString()
            && root["code"].asString() == "success") {
            accepted = true;
            id = root["data"]["id"];
            name = root["data"]["name"];
            readable = IsText(id) && IsText(name);
        }
    } catch (const std::exception&) {
        accepted = false;
    }

    if (!answer) {
        FUZZ_CHECK(!accepted || !readable, "an accepted, readable answer gives a record");
        return 0;
    }
    FUZZ_CHECK(accepted && readable, "a record only for an accepted answer");
    if (id.isNumeric()) {
        const std::wstring& text = answer->componentId;
        FUZZ_CHECK(!text.empty(), "a numeric id gives digits");
        for (std::size_t i = 0; i < text.size(); ++i)
            FUZZ_CHECK((text[i] >= L'0' && text[i] <= L'9') || (i == 0 && text[i] == L'-'),
                       "a numeric id is integer decimal text");
        if (id.isInt64())
            FUZZ_CHECK(text == std::to_wstring(id.asInt64()), "an integer id keeps its exact digits");
        else if (id.isUInt64())
            FUZZ_CHECK(text == std::to_wstring(id.asUInt64()), "an integer id keeps its exact digits");
    } else {
        FUZZ_CHECK(answer->componentId == tovi::StringUtil::ToWString(id.asString()), "a text id is taken as text");
    }
    FUZZ_CHECK(answer->name == tovi::StringUtil::ToWString(name.asString()), "name is the text of \"name\"");
    return 0;
}
