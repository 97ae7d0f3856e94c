/*
 * Converts a server address with a version between JSON and its struct, and builds a UDP endpoint
 * from ip and port.
 */
#include "model/VersionedServerAddress.hpp"

#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool VersionedServerAddress::from_json(const Json::Value& object, VersionedServerAddress& address)
{
    JsonFieldReader reader(object);
    address.id = reader.get_int("id");
    address.ip = reader.get_string("ip");
    address.port = reader.get_int("port");
    address.domain = reader.get_string("domain");
    address.version = reader.get_uint("version");
    // Only conversion is judged, so an id of 0 or an empty ip passes; on false the record may be
    // partly overwritten.
    return reader.ok();
}

Json::Value VersionedServerAddress::to_json() const
{
    Json::Value object(Json::objectValue);
    object["id"] = id;
    object["ip"] = ip;
    object["port"] = port;
    object["domain"] = domain;
    object["version"] = version;
    return object;
}

boost::asio::ip::udp::endpoint VersionedServerAddress::endpoint() const
{
    return make_endpoint(ip, port);
}

} // namespace orvantis
