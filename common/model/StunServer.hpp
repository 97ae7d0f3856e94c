#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <string>
#include <vector>

namespace orvantis {

// One STUN server of a server list.
struct StunServer {
    int id = 0;
    int checknum = 0;
    std::string ip;
    std::vector<int> ports;

    // Takes "ip", else resolves "host" (IPv4, blocking); false without an address,
    // leaving the record unchanged.
    static bool from_json(boost::asio::ip::udp::resolver& resolver, const Json::Value& object,
                          StunServer& server);
};

// Reads every element with an address and a port, one record per address (the later
// one wins); the count of records read.
int stun_servers_from_json(boost::asio::io_service& io_service, const Json::Value& array,
                           std::vector<StunServer>& servers);

} // namespace orvantis
