#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvantis {

// Where a service of a user's client is reached.
struct ClientServiceAddress {
    std::int64_t userid = 0;
    std::uint32_t clientid = 0;
    std::string host;
    int port = 0;
    int serviceid = 0;
    int type = 0;

    // Reads the six members; false only when one of them does not convert.
    static bool from_json(const Json::Value& object, ClientServiceAddress& address);
    Json::Value to_json() const;
    // host and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

} // namespace orvantis
