#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvantis {

// One STUN server of a server list.
struct StunServer {
    int id = 0;
    int checknum = 0;
    std::string ip;
    std::vector<int> ports;

    // Takes "ip", else leaves the name in "host" in host for the caller to resolve; false
    // without either, leaving the record unchanged.
    static bool from_json(const Json::Value& object, StunServer& server, std::string& host);
};

// Reads, in order, every element with an address (or a host name) and a port; hosts gets
// for each record read the name still to resolve, "" for one that has its address.
// The count of records read.
int stun_servers_from_json(const Json::Value& array, std::vector<StunServer>& servers,
                           std::vector<std::string>& hosts);
// Puts server into servers, in place of a record with the same address (the later wins).
void add_stun_server(std::vector<StunServer>& servers, const StunServer& server);

} // namespace orvantis
