#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// The address of a node server's service.
struct NodeServiceAddress {
    int id = 0;
    int nodesid = 0;
    std::string ip;
    int port = 0;
    bool svhttp = false;
    int version = 0;

    // False when id is 0 or ip is empty.
    static bool from_json(const Json::Value& object, NodeServiceAddress& address);
    Json::Value to_json() const;
    // ip and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

} // namespace orvantis
