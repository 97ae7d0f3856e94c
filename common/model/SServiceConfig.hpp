#pragma once

#include "model/BoundedCache.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// A service of a proxy server: its id, port and names.
struct SServiceConfig {
    int id = 0;
    int port = 0;
    std::string cname;
    std::string host;

    // False without an "id" member.
    static bool from_json(const Json::Value& object, SServiceConfig& service);
    Json::Value to_json() const;
    // host and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

typedef BoundedCache<int, boost::shared_ptr<SServiceConfig>> SServiceConfigCache;

// Puts every element that reads into the cache by id; the count of those that read.
int sservice_configs_from_json(const Json::Value& array, SServiceConfigCache& cache);

} // namespace orvantis
