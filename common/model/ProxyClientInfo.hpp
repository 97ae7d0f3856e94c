#pragma once

#include "model/BoundedCache.hpp"
#include "model/ProxyServiceConfig.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvantis {

// The identity and address of a client of a proxy server.
struct ProxyClientInfo {
    std::int64_t userid = 0;
    std::uint32_t clientid = 0;
    int psid = 0;
    std::string ip;
    int port = 0;
    ProxyServiceConfigCache services{20}; // by service id; nothing fills it yet

    // False (logged at INFO) when userid or clientid is 0.
    static bool from_json(const Json::Value& object, ProxyClientInfo& client);
    // The five identity members.
    Json::Value to_json() const;
    // ip and the low 16 bits of port.
    boost::asio::ip::udp::endpoint endpoint() const;
};

// A new record with the five identity members of other and an empty cache.
boost::shared_ptr<ProxyClientInfo> make_proxy_client_info(const ProxyClientInfo& other);

} // namespace orvantis
