/*
 * Reads and writes a named piece of data as JSON. A record is accepted only when its fields
 * convert and both name and data hold text; type may be empty.
 */
#include "model/NameDataRecord.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

namespace orvantis {

bool NameDataRecord::from_json(const Json::Value& object, NameDataRecord& record)
{
    JsonFieldReader reader(object);
    record.name = reader.get_string("name");
    record.data = reader.get_string("data");
    record.type = reader.get_string("type");
    // Must come before the empty checks: a field that failed to convert reads as "" and would be
    // reported a second time as empty.
    if (!reader.ok())
        return false;
    if (record.name.empty()) {
        log_error("name is empty!");
        return false;
    }
    if (record.data.empty()) {
        log_error("data is empty!");
        return false;
    }
    return true;
}

Json::Value NameDataRecord::to_json() const
{
    Json::Value object(Json::objectValue);
    object["name"] = name;
    object["data"] = data;
    object["type"] = type;
    object["resolved"] = resolved;
    return object;
}

} // namespace orvantis
