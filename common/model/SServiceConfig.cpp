/*
 * Converts a proxy server's service between JSON and its struct, builds a UDP endpoint from its
 * host and port, and loads lists into a cache keyed by id.
 */
#include "model/SServiceConfig.hpp"

#include "model/JsonFieldReader.hpp"
#include "model/RecordListReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool SServiceConfig::from_json(const Json::Value& object, SServiceConfig& service)
{
    JsonFieldReader reader(object);
    // Only the presence of "id" is tested, and its absence is not logged here. An id of 0 is
    // accepted and becomes the cache key 0.
    if (!reader.has("id"))
        return false;
    service.id = reader.get_int("id");
    service.port = reader.get_int("port");
    service.cname = reader.get_string("cname");
    service.host = reader.get_string("host");
    return reader.ok();
}

Json::Value SServiceConfig::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["port"] = port;
    object["cname"] = cname;
    object["host"] = host;
    return object;
}

boost::asio::ip::udp::endpoint SServiceConfig::endpoint() const
{
    return make_endpoint(host, port);
}

int sservice_configs_from_json(const Json::Value& array, SServiceConfigCache& cache)
{
    return records_from_json(array, cache, &SServiceConfig::id,
                             "Extend the limit SServiceConfig limit:");
}

} // namespace orvantis
