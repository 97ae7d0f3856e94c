#pragma once

#include <json/value.h>

#include <string>

namespace orvantis {

// A named piece of data of a given type, and whether it has been resolved.
struct NameDataRecord {
    std::string name;
    std::string data;
    std::string type;
    bool resolved = false;

    // Reads "name", "data" and "type" (never "resolved"); false when name or data is empty.
    static bool from_json(const Json::Value& object, NameDataRecord& record);
    Json::Value to_json() const;
};

} // namespace orvantis
