/*
 * Converts a client's address between JSON, the struct and a UDP endpoint. Reading goes through
 * one JsonFieldReader, which gathers conversion failures into a single verdict.
 */
#include "model/ClientAddress.hpp"

#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool ClientAddress::from_json(const Json::Value& object, ClientAddress& address)
{
    JsonFieldReader reader(object);
    address.userid = reader.get_int64("userid");
    address.clientid = reader.get_uint("clientid");
    address.host = reader.get_string("host");
    address.port = reader.get_int("port");
    // Asked last, since a bad field reads as 0 or "" and the others are still filled in.
    return reader.ok();
}

Json::Value ClientAddress::to_json() const
{
    Json::Value object(Json::objectValue);
    object["userid"] = Json::Int64(userid);
    object["clientid"] = clientid;
    object["host"] = host;
    object["port"] = port;
    return object;
}

boost::asio::ip::udp::endpoint ClientAddress::endpoint() const
{
    return make_endpoint(host, port);
}

} // namespace orvantis
