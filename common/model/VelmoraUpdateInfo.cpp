#include "model/VelmoraUpdateInfo.hpp"

#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

#include <exception>

namespace orvantis {

bool VelmoraUpdateInfo::from_json(const Json::Value& object, VelmoraUpdateInfo& info)
{
    JsonFieldReader reader(object);
    info.ver = reader.get_uint("ver");
    info.level = reader.get_int("level");
    if (!reader.ok())
        return false;
    if (info.level == 0)
        return true;
    const Json::Value& urls = reader.member("urls");
    if (urls.isNull() || (urls.isArray() && urls.empty())) {
        log_error("VelmoraUpdateInfo::from_json due to no urls:", json_to_string(object));
        return false;
    }
    if (!urls.isArray()) {
        reader.fail("urls", "not an array");
        return false;
    }
    try {
        for (const Json::Value& url : urls)
            info.urls.push_back(json_as_string(url));
    } catch (const std::exception& e) {
        reader.fail("urls", e.what());
        return false;
    }
    return true;
}

} // namespace orvantis
