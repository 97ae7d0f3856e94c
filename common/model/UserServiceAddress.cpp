/*
 * Converts the address of a user's service between JSON and its struct, and builds a UDP endpoint
 * from addr and port.
 */
#include "model/UserServiceAddress.hpp"

#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

namespace orvantis {

bool UserServiceAddress::from_json(const Json::Value& object, UserServiceAddress& address)
{
    JsonFieldReader reader(object);
    address.userid = reader.get_int64("userid");
    address.serviceid = reader.get_int("serviceid");
    address.serverid = reader.get_int("serverid");
    address.type = reader.get_int("type");
    address.addr = reader.get_string("addr");
    address.port = reader.get_int("port");
    // Only conversion is judged, so zero ids pass. The record has been written by now, even when
    // the result is false.
    return reader.ok();
}

Json::Value UserServiceAddress::to_json() const
{
    Json::Value object(Json::objectValue);
    // The cast selects the 64-bit constructor of Json::Value explicitly.
    object["userid"] = Json::Int64(userid);
    object["serviceid"] = serviceid;
    object["serverid"] = serverid;
    object["type"] = type;
    object["addr"] = addr;
    object["port"] = port;
    return object;
}

boost::asio::ip::udp::endpoint UserServiceAddress::endpoint() const
{
    return make_endpoint(addr, port);
}

} // namespace orvantis
