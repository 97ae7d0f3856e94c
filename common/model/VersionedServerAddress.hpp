#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// The address of a server and the version it runs.
struct VersionedServerAddress {
    int id = 0;
    std::string ip;
    int port = 0;
    std::string domain;
    unsigned version = 0;

    // Reads the five members; false only when one of them does not convert.
    static bool from_json(const Json::Value& object, VersionedServerAddress& address);
    Json::Value to_json() const;
    // ip and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

} // namespace orvantis
