/*
 * Converts a server group between JSON and its struct. Reading fills the caller's record first and
 * judges it afterwards, so a false return can leave that record partly overwritten.
 */
#include "model/NodeServerGroup.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

namespace orvantis {

bool NodeServerGroup::from_json(const Json::Value& object, NodeServerGroup& group)
{
    JsonFieldReader reader(object);
    group.id = reader.get_int("id");
    group.name = reader.get_string("name");
    group.desc = reader.get_string("desc");
    group.other = reader.get_int("other");
    // One check covers the four reads above; it comes before the value tests, so their messages
    // concern only members that converted.
    if (!reader.ok())
        return false;
    if (group.id == 0) {
        log_error("No id defined in node group json.");
        return false;
    }
    if (group.name.empty()) {
        log_error("NodeServerGroup with empty name in json parse.");
        return false;
    }
    return true;
}

Json::Value NodeServerGroup::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["name"] = name;
    object["desc"] = desc;
    object["other"] = other;
    return object;
}

} // namespace orvantis
