#pragma once

#include "log/RepeatedLines.hpp"
#include "model/NodeServerConfig.hpp"
#include "model/NodeServerGroup.hpp"
#include "model/StunServer.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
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
    // Called once a load has ended, with its result.
    typedef boost::function<void(bool loaded)> LoadDone;

    VitalConfigure();

    // Empties the lists and loads them from a server-list answer; loaded is true only
    // when the group, a node server and a STUN server were loaded. STUN records that name
    // a host are resolved off the main thread (at most 16 names): done runs at once when
    // no name needs resolving, else later on io_service (unless this object is gone).
    // A later load supersedes one still resolving, whose done then gets false.
    void load_server_list(boost::asio::io_service& io_service, const std::string& text,
                          const LoadDone& done);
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
    // Reads the STUN records of the list; false (logged) when the member does not parse.
    bool read_stuns(const Json::Value& answer, const std::string& text,
                    std::vector<StunServer>& records, std::vector<std::string>& hosts);
    // Keeps the records that have an address, one per address; true when any is kept, and
    // the lines of failure are then written at once again.
    bool keep_stuns(const std::vector<StunServer>& records, const std::string& text);
    // Logs why a list did not load: kind, then the list's text. A list that fails is asked
    // for again every 10 seconds, so these lines are folded (RepeatedLines).
    void log_failure(const char* kind, const std::string& text);

    NodeServerCache node_servers_;
    std::vector<StunServer> stun_servers_;
    boost::shared_ptr<NodeServerGroup> group_;
    // Tells a late resolution whether this object, and its load, still exist.
    boost::shared_ptr<unsigned> load_number_;
    RepeatedLines failure_lines_;
};

} // namespace orvantis
