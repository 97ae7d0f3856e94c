/*
 * Converts the address of a node server's service between JSON and its struct, and builds a UDP
 * endpoint from it. Reading writes straight into the caller's record, so a false return can leave
 * it partly filled.
 */
#include "model/NodeServiceAddress.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool NodeServiceAddress::from_json(const Json::Value& object, NodeServiceAddress& address)
{
    JsonFieldReader reader(object);
    address.id = reader.get_int("id");
    address.ip = reader.get_string("ip");
    address.port = reader.get_int("port");
    address.svhttp = reader.get_bool("svhttp");
    address.version = reader.get_int("version");
    if (!reader.ok())
        return false;
    if (address.id == 0) {
        log_error("parse failed not id!");
        return false;
    }
    if (address.ip.empty()) {
        log_error("No ip parser failed.");
        return false;
    }
    // Read last, so a record refused for its id or ip keeps the nodesid it had. The return value
    // covers this late read as well.
    address.nodesid = reader.get_int("nodesid");
    return reader.ok();
}

Json::Value NodeServiceAddress::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["ip"] = ip;
    object["port"] = port;
    object["svhttp"] = svhttp;
    object["nodesid"] = nodesid;
    object["version"] = version;
    return object;
}

boost::asio::ip::udp::endpoint NodeServiceAddress::endpoint() const
{
    return make_endpoint(ip, port);
}

} // namespace orvantis
