/*
 * Reads the answer to an update request, whose level decides whether download addresses are
 * needed.
 */
#include "model/VelmoraUpdateInfo.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "json/JsonUtil.hpp"

namespace orvantis {

bool VelmoraUpdateInfo::from_json(const Json::Value& object, VelmoraUpdateInfo& info)
{
    JsonFieldReader reader(object);
    info.ver = reader.get_uint("ver");
    info.level = reader.get_int("level");
    if (!reader.ok())
        return false;
    // No update is a valid answer: "urls" is not looked at and info.urls keeps its content.
    if (info.level == 0)
        return true;
    const Json::Value& urls = reader.member("urls");
    if (urls.isNull() || (urls.isArray() && urls.empty())) {
        if (should_log(LOG_ERROR))
            get_logger()->log(LOG_ERROR, "VelmoraUpdateInfo::from_json due to no urls:",
                              json_to_string(object));
        return false;
    }
    // Addresses are appended, so a reused info keeps its earlier ones in front.
    return reader.read_elements(
        "urls", [&info](const Json::Value& url) { info.urls.push_back(json_as_string(url)); });
}

} // namespace orvantis
