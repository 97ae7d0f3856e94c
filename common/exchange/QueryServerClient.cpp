#include "exchange/QueryServerClient.hpp"

#include "config/FileConfigure.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/EndpointUtil.hpp"

#include <boost/make_shared.hpp>

#include <exception>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

// Names under a reserved domain that never resolves, so nothing real is asked unless
// System.servers names the servers to use.
const char* const BUILT_IN_SERVERS[] = {
    "query1.invalid:7700", "query2.invalid:7700", "query3.invalid:6700",
    "query4.invalid:6700", "query5.invalid:5700", "query6.invalid:5700",
};

void add_candidate(boost::asio::io_service& io_service, const std::string& text,
                   QueryServerClient::Candidates& candidates)
{
    udp::endpoint endpoint;
    if (resolve_endpoint(io_service, text, endpoint))
        candidates.insert(endpoint);
}

} // namespace

QueryServerClient::Candidates QueryServerClient::candidates(boost::asio::io_service& io_service,
                                                            FileConfigure* configure)
{
    Candidates result;
    const boost::shared_ptr<Json::Value> servers =
        configure ? configure->get_json("System.servers", false) : boost::shared_ptr<Json::Value>();
    if (servers && servers->isArray() && !servers->empty()) {
        for (const Json::Value& server : *servers) {
            if (server.isString())
                add_candidate(io_service, server.asString(), result);
            else
                log_error("Wrong server address in System.servers, not a text.");
        }
        return result;
    }
    for (const char* server : BUILT_IN_SERVERS)
        add_candidate(io_service, server, result);
    return result;
}

bool QueryServerClient::query(boost::asio::io_service& io_service, FileConfigure* configure,
                              const ExchangeCallback& completion, int wait_seconds)
{
    const Candidates found = candidates(io_service, configure);
    if (found.empty()) {
        log_error("No server address found!");
        return false;
    }
    boost::shared_ptr<QueryServerClient> client =
        boost::make_shared<QueryServerClient>(io_service, completion);
    if (!client->start_listern(wait_seconds)) {
        log_error("start_listern failed!");
        return false;
    }
    // Every candidate gets an envelope of its own, so that a re-sent request can still
    // be answered by the candidate it went to.
    for (const udp::endpoint& candidate : found) {
        ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
        command->set_action(ACTION_QUERY_SERVERADDR);
        command->set_data(endpoint_to_text(candidate));
        client->send_query(command, candidate);
    }
    return true;
}

QueryServerClient::QueryServerClient(boost::asio::io_service& io_service,
                                     const ExchangeCallback& completion)
    : SimpleUdpCommonClient0(io_service),
      alive_(boost::make_shared<ParentSignData<int>>(1)),
      wait_timer_(io_service),
      callback_(completion)
{
}

QueryServerClient::~QueryServerClient() { alive_->set_value(0); }

bool QueryServerClient::start_listern(int wait_seconds)
{
    if (!open_and_bind())
        return false;
    start_exchange(2, 4);
    boost::shared_ptr<QueryServerClient> self = shared_from_this();
    wait_timer_.expires_from_now(boost::posix_time::seconds(wait_seconds));
    wait_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->handle_wait_timeout(error); });
    return true;
}

void QueryServerClient::send_query(const ExchangeCommandPtr& command, const udp::endpoint& endpoint)
{
    AliveFlag alive = alive_;
    send_exchange_command(command, endpoint,
                          [this, alive](int code, const ExchangeCommandPtr& reply) {
                              on_query_response(alive, code, reply);
                          });
}

void QueryServerClient::on_query_response(const AliveFlag& alive, int code,
                                          const ExchangeCommandPtr& reply)
{
    if (alive->value() == 0) {
        log_info("QueryServerClient already destructor！");
        return;
    }
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    if (code != VMR_CMD_EXEC_OK) {
        log_error("Responded,but error received:", get_status_message(code));
        return;
    }
    if (!callback_)
        return;
    if (should_log(LOG_INFO))
        get_logger()->log(LOG_INFO, "Server responded:", command_to_string(reply));
    const ExchangeCallback callback = callback_;
    callback_.clear();
    boost::system::error_code ignored;
    wait_timer_.cancel(ignored);
    callback(VMR_CMD_EXEC_OK, reply);
}

void QueryServerClient::handle_wait_timeout(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || !callback_)
        return;
    log_error("Wait server response,but timeout!");
    const ExchangeCallback callback = callback_;
    callback_.clear();
    callback(VMR_CMD_EXEC_TIMEOUT, ExchangeCommandPtr());
}

} // namespace orvantis
