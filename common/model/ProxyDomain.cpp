/*
 * Converts domain records, loads lists of them into a cache keyed by name and sets one status
 * across a cache. The cache holds shared pointers, so a status set through it is seen by every
 * holder of the same record.
 */
#include "model/ProxyDomain.hpp"

#include "model/JsonFieldReader.hpp"
#include "model/RecordListReader.hpp"

namespace orvantis {

bool ProxyDomain::from_json(const Json::Value& object, ProxyDomain& domain)
{
    JsonFieldReader reader(object);
    domain.name = reader.get_string("name");
    domain.ofurl = reader.get_string("ofurl");
    domain.system = reader.get_bool("system");
    domain.status = reader.get_int("status");
    return reader.ok();
}

Json::Value ProxyDomain::to_json() const
{
    Json::Value object(Json::objectValue);
    object["name"] = name;
    object["ofurl"] = ofurl;
    object["system"] = system;
    object["status"] = status;
    return object;
}

int domains_from_json(const Json::Value& array, ProxyDomainCache& cache)
{
    return records_from_json(array, cache, &ProxyDomain::name, "Extend the limit domains limit:");
}

void set_domains_status(ProxyDomainCache& domains, int status)
{
    // An entry can hold an empty pointer, so each is tested before it is written through.
    for (const ProxyDomainCache::entry_type& domain : domains)
        if (domain.second)
            domain.second->status = status;
}

} // namespace orvantis
