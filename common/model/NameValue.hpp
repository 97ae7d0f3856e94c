#pragma once

#include <json/value.h>

#include <string>

namespace orvantis {

// A name and its text value.
struct NameValue {
    std::string name;
    std::string value;

    // False when name is empty.
    static bool from_json(const Json::Value& object, NameValue& pair);
    Json::Value to_json() const;
};

} // namespace orvantis
