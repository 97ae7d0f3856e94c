#include "model/NodeServerConfig.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {

namespace {

// Reads a key that must be present; logs missing when it is not.
bool require(JsonFieldReader& reader, const char* key, const char* missing)
{
    if (reader.has(key))
        return true;
    if (reader.ok())
        log_error(missing);
    return false;
}

} // namespace

bool NodeServerConfig::from_json(const Json::Value& object, NodeServerConfig& server)
{
    JsonFieldReader reader(object);
    if (!require(reader, "id", "No id key!"))
        return false;
    server.id = reader.get_int("id");
    if (!require(reader, "ip", "No ip key!"))
        return false;
    server.ip = reader.get_string("ip");
    if (!require(reader, "port", "No port key!"))
        return false;
    server.port = reader.get_int("port");
    server.type = reader.get_int("type");
    server.name = reader.get_string("name");
    server.brgsid = reader.get_int("brgsid");
    server.domain = reader.get_string("domain");
    server.group = reader.get_int("group");
    if (reader.has("desc"))
        server.desc = reader.get_string("desc");
    return reader.ok();
}

Json::Value NodeServerConfig::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["ip"] = ip;
    object["port"] = port;
    object["type"] = type;
    object["brgsid"] = brgsid;
    object["domain"] = domain;
    object["name"] = name;
    object["group"] = group;
    object["desc"] = desc;
    return object;
}

boost::asio::ip::udp::endpoint NodeServerConfig::endpoint() const
{
    return make_endpoint(ip, port);
}

int node_servers_from_json(const Json::Value& array, NodeServerCache& cache)
{
    if (!array.isArray())
        return 0;
    int count = 0;
    for (const Json::Value& element : array) {
        boost::shared_ptr<NodeServerConfig> server = boost::make_shared<NodeServerConfig>();
        if (!NodeServerConfig::from_json(element, *server))
            continue;
        cache.put(server->id, server);
        ++count;
    }
    return count;
}

} // namespace orvantis
