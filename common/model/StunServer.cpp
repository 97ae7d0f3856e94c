/*
 * Reads STUN servers that are given either by address or by a host name still to be resolved, and
 * merges records into a list by address. Names are handed back beside the records, so the caller
 * can resolve them before merging.
 */
#include "model/StunServer.hpp"

#include "model/JsonFieldReader.hpp"

#include <algorithm>

namespace orvantis {

bool StunServer::from_json(const Json::Value& object, StunServer& server, std::string& host)
{
    JsonFieldReader reader(object);
    const int id = reader.get_int("id");
    std::string ip;
    std::string name;
    // "host" is read only when there is no "ip", so at most one of the two strings is filled.
    if (reader.has("ip"))
        ip = reader.get_string("ip");
    else if (reader.ok())
        name = reader.get_string("host");
    const int checknum = reader.get_int("checknum");
    // Ports are gathered in a local, so a list that fails halfway leaves server and host
    // untouched.
    std::vector<int> ports;
    if (!reader.ok() || (ip.empty() && name.empty()) ||
        !reader.read_elements("ports",
                              [&ports](const Json::Value& port) { ports.push_back(port.asInt()); }))
        return false;
    server.id = id;
    server.ip = ip;
    server.checknum = checknum;
    server.ports.insert(server.ports.end(), ports.begin(), ports.end());
    host = name;
    return true;
}

int stun_servers_from_json(const Json::Value& array, std::vector<StunServer>& servers,
                           std::vector<std::string>& hosts)
{
    if (!array.isArray())
        return 0;
    int count = 0;
    for (const Json::Value& element : array) {
        if (element.isNull())
            continue;
        StunServer server;
        std::string host;
        // from_json accepts an empty port list; this loader does not.
        if (!StunServer::from_json(element, server, host) || server.ports.empty())
            continue;
        // Both vectors grow together, so if they start at equal length, hosts[i] belongs to
        // servers[i].
        servers.push_back(server);
        hosts.push_back(host);
        ++count;
    }
    return count;
}

void add_stun_server(std::vector<StunServer>& servers, const StunServer& server)
{
    // Only ip is compared, so two records with an empty ip count as the same server; resolve a
    // host name into ip before calling.
    std::vector<StunServer>::iterator same =
        std::find_if(servers.begin(), servers.end(),
                     [&server](const StunServer& other) { return other.ip == server.ip; });
    if (same != servers.end())
        *same = server;
    else
        servers.push_back(server);
}

} // namespace orvantis
