/*
 * Sends one query to several servers at once and passes the first good reply, or an error, to a
 * single completion. query gathers the candidates, opens the socket, starts the overall wait and
 * then resolves the names; send_queries asks each distinct endpoint, and replies arrive in
 * on_query_response. Success, failed lookups and the time-out end in complete, and an empty
 * callback_ marks the client as finished. The pending timer and lookup handlers hold the client,
 * so it needs no other owner. Its state has no lock, so its handlers must not run at the same
 * time.
 */
#include "exchange/QueryServerClient.hpp"

#include "config/FileConfigure.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/EndpointUtil.hpp"

#include <boost/make_shared.hpp>

#include <set>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

// Names under a reserved domain that never resolves, so nothing real is asked unless
// System.servers names the servers to use.
const char* const BUILT_IN_SERVERS[] = {
    "query1.invalid:7700", "query2.invalid:7700", "query3.invalid:6700",
    "query4.invalid:6700", "query5.invalid:5700", "query6.invalid:5700",
};

// Whether a line of failure of kind is written: folded by lines when there are some.
bool failure_line(const QueryServerClient::LinesPtr& lines, const char* kind)
{
    return allow_line(lines, LOG_ERROR, kind, std::string());
}

void add_candidate(const std::string& text, std::vector<NameResolver::Query>& queries)
{
    NameResolver::Query query;
    if (split_host_port(text, query.host, query.port))
        queries.push_back(query);
}

} // namespace

std::vector<NameResolver::Query> QueryServerClient::candidate_queries(FileConfigure* configure)
{
    std::vector<NameResolver::Query> queries;
    const boost::shared_ptr<Json::Value> servers =
        configure ? configure->get_json("System.servers", false) : boost::shared_ptr<Json::Value>();
    // A non-empty list replaces the built-in names even if none of its entries is usable; the
    // result is then empty and query fails.
    if (servers && servers->isArray() && !servers->empty()) {
        for (const Json::Value& server : *servers) {
            if (server.isString())
                add_candidate(server.asString(), queries);
            else
                log_error("Wrong server address in System.servers, not a text.");
        }
        return queries;
    }
    for (const char* server : BUILT_IN_SERVERS)
        add_candidate(server, queries);
    return queries;
}

// The wait starts before the lookups and so covers them: of a wait of 5 seconds, a lookup of 2
// leaves 3 for replies. False means that completion is never called.
bool QueryServerClient::query(boost::asio::io_service& io_service, FileConfigure* configure,
                              const ExchangeCallback& completion, Duration wait, Duration period,
                              const LinesPtr& lines)
{
    const std::vector<NameResolver::Query> queries = candidate_queries(configure);
    if (queries.empty()) {
        const char* const line = "No server address found!";
        if (failure_line(lines, line))
            log_error(line);
        return false;
    }
    boost::shared_ptr<QueryServerClient> client =
        boost::make_shared<QueryServerClient>(io_service, completion, lines);
    if (!client->start_listern(wait, period)) {
        log_error("start_listern failed!");
        return false;
    }
    // The lookup handler keeps the queries because the results are matched to them by index.
    NameResolver::resolve(io_service, queries,
                          [client, queries](const NameResolver::Results& results) {
                              client->send_queries(queries, results);
                          });
    return true;
}

QueryServerClient::QueryServerClient(boost::asio::io_service& io_service,
                                     const ExchangeCallback& completion, const LinesPtr& lines)
    : SimpleUdpCommonClient0(io_service),
      alive_(boost::make_shared<ParentSignData<int>>(1)),
      wait_timer_(io_service),
      callback_(completion),
      lines_(lines ? lines : boost::make_shared<RepeatedLines>())
{
    set_repeated_lines(lines_);
}

// This runs before the base class is torn down, so a completion called from there finds 0 and
// leaves the object alone.
QueryServerClient::~QueryServerClient() { alive_->set_value(0); }

bool QueryServerClient::start_listern(Duration wait, Duration period)
{
    if (!open_and_bind())
        return false;
    start_exchange(period, TRIES);
    // shared_from_this needs a shared owner, so this step cannot move into the constructor.
    boost::shared_ptr<QueryServerClient> self = shared_from_this();
    wait_timer_.expires_after(wait);
    wait_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->handle_wait_timeout(error); });
    return true;
}

void QueryServerClient::send_queries(const std::vector<NameResolver::Query>& queries,
                                     const NameResolver::Results& results)
{
    if (!callback_)
        return; // the wait ended before the names were resolved
    // The lookups that failed and the line that ends discovery then come at one moment:
    // they are written or left out together.
    std::set<udp::endpoint> candidates;
    for (std::size_t index = 0; index < queries.size(); ++index) {
        const char* const line = "Resolve host:";
        // The set merges names that resolve to one endpoint: six names of which two match give
        // five queries.
        if (results[index])
            candidates.insert(*results[index]);
        else if (failure_line(lines_, line))
            log_error(line, queries[index].host + ":" + queries[index].port, ",failed!");
    }
    if (candidates.empty()) {
        const char* const line = "No server address found!";
        if (failure_line(lines_, line))
            log_error(line);
        complete(VMR_DNS_RESOLVE_ERROR, ExchangeCommandPtr());
        return;
    }
    // Every candidate gets an envelope of its own, so that a re-sent request can still
    // be answered by the candidate it went to.
    for (const udp::endpoint& candidate : candidates) {
        ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
        command->set_action(ACTION_QUERY_SERVERADDR);
        command->set_data(endpoint_to_text(candidate));
        send_query(command, candidate);
    }
}

void QueryServerClient::send_query(const ExchangeCommandPtr& command, const udp::endpoint& endpoint)
{
    // The completion of a dropped query comes also when this client is gone by then.
    AliveFlag alive = alive_;
    // The handler holds the flag and not the client, so an open query does not keep the client
    // alive.
    send_exchange_command(command, endpoint,
                          [this, alive](int code, const ExchangeCommandPtr& reply) {
                              if (alive->value() == 0)
                                  log_info("QueryServerClient already destructor！");
                              else
                                  on_query_response(code, reply);
                          });
}

void QueryServerClient::on_query_response(int code, const ExchangeCommandPtr& reply)
{
    // A delivered reply can still carry an error, so its own result replaces the code. On a
    // time-out the pointer is the command sent, so its result is not read.
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    // One server's error does not end the search: callback_ stays set, and another server may
    // still answer before the wait ends.
    if (code != VMR_CMD_EXEC_OK) {
        const char* const line = "Responded,but error received:";
        if (failure_line(lines_, line))
            log_error(line, get_status_message(code));
        return;
    }
    // The first good reply wins; later ones find callback_ empty.
    if (!callback_)
        return;
    if (should_log(LOG_INFO))
        get_logger()->log(LOG_INFO, "Server responded:", command_to_string(reply));
    complete(VMR_CMD_EXEC_OK, reply);
}

void QueryServerClient::handle_wait_timeout(const boost::system::error_code& error)
{
    // Cancelling cannot recall a handler already queued with success, so callback_ is tested too;
    // otherwise complete would run a second time.
    if (error == boost::asio::error::operation_aborted || !callback_)
        return;
    const char* const line = "Wait server response,but timeout!";
    if (failure_line(lines_, line))
        log_error(line);
    complete(VMR_CMD_EXEC_TIMEOUT, ExchangeCommandPtr());
}

void QueryServerClient::complete(int code, const ExchangeCommandPtr& reply)
{
    // Callers must have tested callback_, as calling an empty function throws. It is cleared
    // before the call, so whatever the callback sets off finds the client finished. Cancelling the
    // wait ends the timer's hold on the client.
    const ExchangeCallback callback = callback_;
    callback_.clear();
    boost::system::error_code ignored;
    wait_timer_.cancel(ignored);
    callback(code, reply);
}

} // namespace orvantis
