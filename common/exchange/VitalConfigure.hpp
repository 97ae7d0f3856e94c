#pragma once

#include "model/NodeServerConfig.hpp"
#include "model/NodeServerGroup.hpp"
#include "model/StunServer.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace orvantis {

// What the daemon knows of the family's servers after discovery: the node servers,
// the STUN servers and the server group of the last server list.
class VitalConfigure {
public:
    // The most node servers kept.
    static constexpr std::size_t NODE_SERVER_LIMIT = 100;

    VitalConfigure() : node_servers_(NODE_SERVER_LIMIT) {}

    // Empties the lists and loads them from a server-list answer; true only when the
    // group, a node server and a STUN server were loaded. Resolves STUN host names.
    bool load_server_list(boost::asio::io_service& io_service, const std::string& text);
    // At least one node server and one STUN server.
    bool has_servers() const { return node_servers_.size() > 0 && !stun_servers_.empty(); }
    // A node server chosen uniformly at random, or null; the list keeps ownership.
    NodeServerConfig* random_node_server() const;
    NodeServerConfig* find_node_server(int id) const;
    // The first node server with that ip text and port.
    boost::shared_ptr<NodeServerConfig> find_node_server(const std::string& ip, int port) const;
    boost::shared_ptr<NodeServerConfig>
    find_node_server(const boost::asio::ip::udp::endpoint& endpoint) const;

    const NodeServerCache& node_servers() const { return node_servers_; }
    const std::vector<StunServer>& stun_servers() const { return stun_servers_; }
    const boost::shared_ptr<NodeServerGroup>& group() const { return group_; }

private:
    NodeServerCache node_servers_;
    std::vector<StunServer> stun_servers_;
    boost::shared_ptr<NodeServerGroup> group_;
};

} // namespace orvantis
