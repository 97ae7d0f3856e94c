#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvantis {

// Where a user's client is reached.
struct ClientAddress {
    std::int64_t userid = 0;
    std::uint32_t clientid = 0;
    std::string host;
    int port = 0;

    // Reads the four members; false only when one of them does not convert.
    static bool from_json(const Json::Value& object, ClientAddress& address);
    Json::Value to_json() const;
    // host and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

} // namespace orvantis
