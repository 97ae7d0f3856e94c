#pragma once

#include "model/BoundedCache.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// One node server of a server list.
struct NodeServerConfig {
    int id = 0;
    std::string ip;
    int port = 0;
    int type = 0;
    int brgsid = 0;
    std::string name;
    std::string desc;
    std::string domain;
    int group = 0;

    // False without "id", "ip" or "port"; their values are not checked.
    static bool from_json(const Json::Value& object, NodeServerConfig& server);
    Json::Value to_json() const;
    // ip and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

typedef BoundedCache<int, boost::shared_ptr<NodeServerConfig>> NodeServerCache;

// Puts every element that reads into the cache by id; the count of those that read.
int node_servers_from_json(const Json::Value& array, NodeServerCache& cache);

} // namespace orvantis
