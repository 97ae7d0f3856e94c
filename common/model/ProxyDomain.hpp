#pragma once

#include "log/StatusCodes.hpp"
#include "model/BoundedCache.hpp"

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// A domain name under which a proxy service is reached.
struct ProxyDomain {
    std::string name;
    std::string ofurl;
    bool system = false;
    int status = VMR_CMD_0_INIT;

    // Reads the four members; false only when one of them does not convert.
    static bool from_json(const Json::Value& object, ProxyDomain& domain);
    Json::Value to_json() const;
};

typedef BoundedCache<std::string, boost::shared_ptr<ProxyDomain>> ProxyDomainCache;

// Puts every element that reads into the cache by name; the count of those that read.
int domains_from_json(const Json::Value& array, ProxyDomainCache& cache);

// Sets the status of every domain in the cache.
void set_domains_status(ProxyDomainCache& domains, int status);

} // namespace orvantis
