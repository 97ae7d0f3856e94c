/*
 * Converts the address of a client's service between JSON, the struct and a UDP endpoint. One
 * JsonFieldReader serves all six fields, and the endpoint is made from host and port alone.
 */
#include "model/ClientServiceAddress.hpp"

#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool ClientServiceAddress::from_json(const Json::Value& object, ClientServiceAddress& address)
{
    JsonFieldReader reader(object);
    address.userid = reader.get_int64("userid");
    address.clientid = reader.get_uint("clientid");
    address.host = reader.get_string("host");
    address.port = reader.get_int("port");
    address.serviceid = reader.get_int("serviceid");
    address.type = reader.get_int("type");
    // Covers all six reads: one bad field makes the result false, though the fields after it have
    // still been read into address.
    return reader.ok();
}

Json::Value ClientServiceAddress::to_json() const
{
    Json::Value object(Json::objectValue);
    object["userid"] = Json::Int64(userid);
    object["clientid"] = clientid;
    object["host"] = host;
    object["port"] = port;
    object["serviceid"] = serviceid;
    object["type"] = type;
    return object;
}

boost::asio::ip::udp::endpoint ClientServiceAddress::endpoint() const
{
    return make_endpoint(host, port);
}

} // namespace orvantis
