#pragma once

#include <json/value.h>

#include <string>

namespace orvantis {

// The address record of a server.
struct ServerAddress {
    std::string ip;
    int port = 0;
    int type = 0;
    int timeout = 0;

    // False for an empty ip, a port of 10 or less or a negative type; a timeout of 4
    // or less becomes 5.
    static bool from_json(const Json::Value& object, ServerAddress& address);
};

} // namespace orvantis
