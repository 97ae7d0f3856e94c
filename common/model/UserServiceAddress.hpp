#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvantis {

// Where a user's service is reached on a server.
struct UserServiceAddress {
    std::int64_t userid = 0;
    int serviceid = 0;
    int serverid = 0;
    int type = 0;
    std::string addr;
    int port = 0;

    // Reads the six members; false only when one of them does not convert.
    static bool from_json(const Json::Value& object, UserServiceAddress& address);
    Json::Value to_json() const;
    // addr and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

} // namespace orvantis
