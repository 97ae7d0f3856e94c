/*
 * Reads and writes a name with its text value as JSON, refusing a pair without a name.
 */
#include "model/NameValue.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

namespace orvantis {

bool NameValue::from_json(const Json::Value& object, NameValue& pair)
{
    JsonFieldReader reader(object);
    pair.name = reader.get_string("name");
    pair.value = reader.get_string("value");
    // Leaves first on a failed read, since a bad name also reads as "" and would be logged twice.
    if (!reader.ok())
        return false;
    if (pair.name.empty()) {
        log_error("Name is empty!");
        return false;
    }
    return true;
}

Json::Value NameValue::to_json() const
{
    Json::Value object(Json::objectValue);
    object["name"] = name;
    object["value"] = value;
    return object;
}

} // namespace orvantis
