/*
 * Reads and writes the settings of a node server as JSON and gives its UDP endpoint from ip and
 * port. Reading insists on the keys id, ip and port, while the other fields go straight to the
 * getters. A whole array is handed on to records_from_json.
 */
#include "model/NodeServerConfig.hpp"

#include "model/JsonFieldReader.hpp"
#include "model/RecordListReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool NodeServerConfig::from_json(const Json::Value& object, NodeServerConfig& server)
{
    JsonFieldReader reader(object);
    // Only the presence of the key is required, so an id of 0 passes. Each of the three early
    // returns leaves the fields after it as they were.
    if (!reader.require("id", "No id key!"))
        return false;
    server.id = reader.get_int("id");
    if (!reader.require("ip", "No ip key!"))
        return false;
    server.ip = reader.get_string("ip");
    if (!reader.require("port", "No port key!"))
        return false;
    server.port = reader.get_int("port");
    server.type = reader.get_int("type");
    server.name = reader.get_string("name");
    server.brgsid = reader.get_int("brgsid");
    server.domain = reader.get_string("domain");
    server.group = reader.get_int("group");
    // Without the key, desc keeps the value that server already had.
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
    return records_from_json(array, cache, &NodeServerConfig::id, nullptr);
}

} // namespace orvantis
