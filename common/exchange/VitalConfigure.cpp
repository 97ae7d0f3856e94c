/*
 * Turns the text of a server-list answer into the node servers, the group and the STUN servers
 * that the lookups read. A load empties the lists, then takes the answer part by part and ends
 * with done(false) at the first part that fails. STUN records that carry a host name wait for
 * NameResolver, and the load's number, kept in a shared counter, tells late results whether they
 * still count.
 */
#include "exchange/VitalConfigure.hpp"

#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "util/NameResolver.hpp"
#include "util/RandomUtil.hpp"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <json/reader.h>

#include <exception>

namespace orvantis {

namespace {

// The "stuns" member is JSON text inside the answer; "" when missing or not a text.
std::string stuns_text(const Json::Value& answer)
{
    try {
        return json_as_string(answer["stuns"]);
    } catch (const std::exception&) {
        return std::string();
    }
}

// parse_json refuses a value without elements; an empty STUN array is still a list.
bool is_empty_array(const std::string& text)
{
    try {
        Json::Value value;
        Json::Reader reader;
        return reader.parse(text, value, false) && value.isArray() && value.empty();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

VitalConfigure::VitalConfigure()
    : node_servers_(NODE_SERVER_LIMIT), load_number_(boost::make_shared<unsigned>(0))
{
}

void VitalConfigure::load_server_list(boost::asio::io_service& io_service, const std::string& text,
                                      const LoadDone& done)
{
    stun_servers_.clear();
    node_servers_.clear();
    // Counted before the first check, so that even a load that fails at once supersedes one still
    // resolving.
    const unsigned number = ++*load_number_;

    const boost::shared_ptr<Json::Value> answer = parse_json(text);
    if (!answer || !answer->isObject()) {
        log_failure("Stun servers not found in VitalConfigure:", text);
        return done(false);
    }

    // A new object, not a refill: whoever copied the pointer from group() keeps the earlier group
    // unchanged.
    group_ = boost::make_shared<NodeServerGroup>();
    if (!NodeServerGroup::from_json((*answer)["group"], *group_)) {
        log_failure("Not found group in text:", text);
        return done(false);
    }

    const Json::Value& servers = (*answer)["servers"];
    if (!servers.isArray() || servers.empty()) {
        log_failure("Proxy servers not found in VitalConfigure:", text);
        return done(false);
    }
    // These stay if the STUN part fails later, but has_servers is false then, as stun_servers_ was
    // emptied above.
    node_servers_from_json(servers, node_servers_);
    if (node_servers_.empty()) {
        log_failure("Node servers is empty:", text);
        return done(false);
    }

    // The two run in parallel: hosts[i] is the name still to resolve for records[i], empty when
    // there is none.
    std::vector<StunServer> records;
    std::vector<std::string> hosts;
    if (!read_stuns(*answer, text, records, hosts))
        return done(false);
    std::vector<NameResolver::Query> queries;
    for (const std::string& host : hosts)
        if (!host.empty())
            queries.push_back(NameResolver::Query{host, "80"});
    if (queries.empty())
        return done(keep_stuns(records, text));

    // Weak, so that a pending lookup does not keep the counter alive: once this object is gone,
    // lock fails and this is not touched.
    const boost::weak_ptr<unsigned> current = load_number_;
    NameResolver::resolve(io_service, queries, [this, current, number, records, hosts, text,
                                                 done](const NameResolver::Results& results) {
        const boost::shared_ptr<unsigned> still = current.lock();
        if (!still)
            return; // this object is gone
        // If load 2 starts while load 1 resolves, the counter is 2 and number is 1, so load 1
        // leaves the lists alone.
        if (*still != number)
            return done(false); // a later load took over
        std::vector<StunServer> resolved = records;
        // Results come one per query in the order of the queries, so next moves only on records
        // with a name, resolved or not: for hosts "", a, b, record 1 takes results[0] and record 2
        // results[1].
        std::size_t next = 0;
        for (std::size_t index = 0; index < resolved.size(); ++index) {
            if (hosts[index].empty())
                continue;
            const NameResolver::Result& address = results[next++];
            if (address)
                resolved[index].ip = address->address().to_string();
            else
                log_info("No ip resolved for domain:", hosts[index]);
        }
        done(keep_stuns(resolved, text));
    });
}

bool VitalConfigure::read_stuns(const Json::Value& answer, const std::string& text,
                                std::vector<StunServer>& records, std::vector<std::string>& hosts)
{
    const std::string stuns_json = stuns_text(answer);
    const boost::shared_ptr<Json::Value> stuns = parse_json(stuns_json);
    // Both refusals return false; the second parse only lets the log tell an empty list from one
    // that does not parse.
    if (!stuns && is_empty_array(stuns_json)) {
        log_failure("Stun servers is empty:", text);
        return false;
    }
    if (!stuns || !stuns->isArray()) {
        log_failure("Stun servers parse failed:", text);
        return false;
    }
    stun_servers_from_json(*stuns, records, hosts);
    return true;
}

bool VitalConfigure::keep_stuns(const std::vector<StunServer>& records, const std::string& text)
{
    for (const StunServer& record : records)
        if (!record.ip.empty())
            add_stun_server(stun_servers_, record);
    if (stun_servers_.empty()) {
        log_failure("Stun servers is empty:", text);
        return false;
    }
    failure_lines_.clear();
    return true;
}

void VitalConfigure::log_failure(const char* kind, const std::string& text)
{
    // The text is not part of the key: different answers that fail for the same reason fold
    // together.
    if (failure_lines_.allow(LOG_ERROR, kind, std::string()))
        log_error(kind, text);
}

NodeServerConfig* VitalConfigure::random_node_server() const
{
    // random_int needs a range that is not empty. The plain pointer returned below carries no
    // share in the server, so it should not be kept across a load, which empties the list.
    if (node_servers_.empty())
        return nullptr;
    return node_servers_.value_at(static_cast<std::size_t>(random_int(static_cast<int>(node_servers_.size())))).get();
}

NodeServerConfig* VitalConfigure::find_node_server(int id) const
{
    return node_servers_.find(id).get();
}

boost::shared_ptr<NodeServerConfig> VitalConfigure::find_node_server(const std::string& ip,
                                                                     int port) const
{
    // A linear search that compares the ip as text, so it must be spelled as in the list: "::1"
    // does not match "0:0:0:0:0:0:0:1".
    for (const NodeServerCache::entry_type& entry : node_servers_)
        if (entry.second->ip == ip && entry.second->port == port)
            return entry.second;
    return boost::shared_ptr<NodeServerConfig>();
}

boost::shared_ptr<NodeServerConfig>
VitalConfigure::find_node_server(const boost::asio::ip::udp::endpoint& endpoint) const
{
    return find_node_server(endpoint.address().to_string(), endpoint.port());
}

} // namespace orvantis
