#pragma once

#include "model/BoundedCache.hpp"
#include "model/ProxyDomain.hpp"
#include "model/ProxyServiceRalm.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <set>
#include <string>

namespace orvantis {

// One proxy service: the local address it forwards to, the domains it is reached
// under and the users allowed on it.
struct ProxyServiceConfig {
    int id = 0;
    int type = 0;
    std::string name;
    std::string localAddr;
    int localPort = 0;
    ProxyDomainCache domains{4};
    ProxyServiceRalmCache ralms{4};
    std::set<std::string> users;
    int disabled = 0;
    boost::shared_ptr<ProxyDomain> sysdomain; // empty unless the JSON names one
    int serviceport = 0;
    int status = 0;

    // False without a non-zero "id" or without "name" or "localPort"; a missing
    // "localAddr" reads as "127.0.0.1".
    static bool from_json(const Json::Value& object, ProxyServiceConfig& service);
    // Reads the service's settings and takes its users from known: each name of "users"
    // that known holds goes into users and ralms, each other name is logged and dropped.
    // False when "name" or "localPort" is missing or a member does not convert.
    bool load_with_users(const Json::Value& object, const ProxyServiceRalmCache& known);
    // Every member but ralms; domains in insertion order, sysdomain by its name.
    Json::Value to_json() const;
    // Sets the status of sysdomain, when there is one, and of every domain in domains.
    void set_domains_status(int domain_status);
    // localAddr and the low 16 bits of localPort.
    boost::asio::ip::udp::endpoint local_endpoint() const;
};

typedef BoundedCache<int, boost::shared_ptr<ProxyServiceConfig>> ProxyServiceConfigCache;

// Puts every element that reads into the cache by id; the count of those that read.
int proxy_services_from_json(const Json::Value& array, ProxyServiceConfigCache& cache);

} // namespace orvantis
