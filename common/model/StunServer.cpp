#include "model/StunServer.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

#include <algorithm>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

// The first IPv4 address of host, or "" (logged) when none resolves.
std::string resolve_host(udp::resolver& resolver, const std::string& host)
{
    boost::system::error_code error;
    const udp::resolver::query query(udp::v4(), host, "80",
                                     udp::resolver::query::address_configured);
    const udp::resolver::iterator found = resolver.resolve(query, error);
    if (error || found == udp::resolver::iterator()) {
        log_info("No ip resolved for domain:", host);
        return std::string();
    }
    return found->endpoint().address().to_string();
}

} // namespace

bool StunServer::from_json(udp::resolver& resolver, const Json::Value& object, StunServer& server)
{
    JsonFieldReader reader(object);
    const int id = reader.get_int("id");
    std::string ip;
    if (reader.has("ip"))
        ip = reader.get_string("ip");
    else if (reader.ok())
        ip = resolve_host(resolver, reader.get_string("host"));
    const int checknum = reader.get_int("checknum");
    std::vector<int> ports;
    if (!reader.ok() || ip.empty() ||
        !reader.read_elements("ports",
                              [&ports](const Json::Value& port) { ports.push_back(port.asInt()); }))
        return false;
    server.id = id;
    server.ip = ip;
    server.checknum = checknum;
    server.ports.insert(server.ports.end(), ports.begin(), ports.end());
    return true;
}

int stun_servers_from_json(boost::asio::io_service& io_service, const Json::Value& array,
                           std::vector<StunServer>& servers)
{
    if (!array.isArray())
        return 0;
    udp::resolver resolver(io_service);
    int count = 0;
    for (const Json::Value& element : array) {
        if (element.isNull())
            continue;
        StunServer server;
        if (!StunServer::from_json(resolver, element, server) || server.ports.empty())
            continue;
        std::vector<StunServer>::iterator same =
            std::find_if(servers.begin(), servers.end(),
                         [&server](const StunServer& other) { return other.ip == server.ip; });
        if (same != servers.end())
            *same = server;
        else
            servers.push_back(server);
        ++count;
    }
    return count;
}

} // namespace orvantis
