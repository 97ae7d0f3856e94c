#pragma once

#include "model/BoundedCache.hpp"

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

namespace orvantis {

// The credentials of one user of a proxy service.
struct ProxyServiceRalm {
    std::string username;
    std::string password;
    std::string realName;
    std::string phone;
    int disabled = 0;

    // False without a non-empty "username" and "password".
    static bool from_json(const Json::Value& object, ProxyServiceRalm& ralm);
    Json::Value to_json() const;
};

typedef BoundedCache<std::string, boost::shared_ptr<ProxyServiceRalm>> ProxyServiceRalmCache;

// Puts every element that reads into the cache by user name; the count of those that read.
int ralms_from_json(const Json::Value& array, ProxyServiceRalmCache& cache);

} // namespace orvantis
