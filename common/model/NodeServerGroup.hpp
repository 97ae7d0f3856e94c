#pragma once

#include <json/value.h>

#include <string>

namespace orvantis {

// The server group of a server list.
struct NodeServerGroup {
    int id = 0;
    std::string name;
    std::string desc;
    int other = 0;

    // False when id is 0 or name is empty.
    static bool from_json(const Json::Value& object, NodeServerGroup& group);
    Json::Value to_json() const;
};

} // namespace orvantis
