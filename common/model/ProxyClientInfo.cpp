/*
 * Converts a proxy client's identity between JSON and its struct, builds its UDP endpoint and
 * makes new shared records from existing ones. The services cache takes no part in any of this.
 */
#include "model/ProxyClientInfo.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "util/EndpointUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {

bool ProxyClientInfo::from_json(const Json::Value& object, ProxyClientInfo& client)
{
    JsonFieldReader reader(object);
    client.userid = reader.get_int64("userid");
    client.clientid = reader.get_uint("clientid");
    client.psid = reader.get_int("psid");
    client.ip = reader.get_string("ip");
    client.port = reader.get_int("port");
    if (!reader.ok())
        return false;
    if (client.userid == 0 || client.clientid == 0) {
        log_info("userid or clientid is ZERO!");
        return false;
    }
    return true;
}

Json::Value ProxyClientInfo::to_json() const
{
    Json::Value object(Json::objectValue);
    // The cast picks one Json::Value constructor; where std::int64_t and Json::Int64 are different
    // types, the bare value could be ambiguous.
    object["userid"] = Json::Int64(userid);
    object["clientid"] = clientid;
    object["psid"] = psid;
    object["ip"] = ip;
    object["port"] = port;
    return object;
}

boost::asio::ip::udp::endpoint ProxyClientInfo::endpoint() const
{
    return make_endpoint(ip, port);
}

boost::shared_ptr<ProxyClientInfo> make_proxy_client_info(const ProxyClientInfo& other)
{
    // Copied member by member, because copying the whole struct would involve services too. An
    // identity member added later must be added here as well.
    const boost::shared_ptr<ProxyClientInfo> client = boost::make_shared<ProxyClientInfo>();
    client->userid = other.userid;
    client->clientid = other.clientid;
    client->psid = other.psid;
    client->ip = other.ip;
    client->port = other.port;
    return client;
}

} // namespace orvantis
