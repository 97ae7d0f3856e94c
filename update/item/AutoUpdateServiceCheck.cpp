// The version check: a node server is asked for the latest version of the item's program
// (5203); a newer one leads to the update request, anything else back to the cycle.
#include "item/AutoUpdateService.hpp"

#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "json/JsonUtil.hpp"

#include <boost/make_shared.hpp>

#include <cstdint>

namespace orvantis {
namespace update {

namespace {

ExchangeCommandPtr soft_version_command(int action, const AutoUpdateItem& item)
{
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(action);
    command->set_data(json_to_string(item.soft_version().to_json()));
    return command;
}

} // namespace

int latest_version(const ExchangeCommand& answer)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(answer.value() & 0xFFFFFFFFu));
}

void AutoUpdateService::start_check_timer()
{
    if (cancelled_)
        return;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(item_->check_seconds()),
        [self](const boost::system::error_code& error) { self->on_check_timer(error); });
}

void AutoUpdateService::on_check_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || cancelled_)
        return;
    start_check_version();
}

int AutoUpdateService::select_node_server(boost::asio::ip::udp::endpoint& endpoint)
{
    if (node_server_) {
        endpoint = *node_server_;
        return VMR_CMD_EXEC_OK;
    }
    if (settings_.random_node_server(endpoint))
        return VMR_CMD_EXEC_OK;
    lines_.log(LOG_ERROR, "No node server found,start update failed:", 0);
    return VMR_NETWORK_UNREACHABLE;
}

int AutoUpdateService::check_version(const ExchangeCallback& completion)
{
    if (cancelled_)
        return VMR_SYSTEM_CANCELED;
    if (check_request_) {
        // However often it is asked, one check of the port is in flight per item.
        check_waiters_.push_back(completion);
        return VMR_CMD_EXEC_OK;
    }
    boost::asio::ip::udp::endpoint node;
    const int selected = select_node_server(node);
    if (selected != VMR_CMD_EXEC_OK)
        return selected;
    const ExchangeCommandPtr request = soft_version_command(ACTION_NODE_CHECKVERSION, *item_);
    check_request_ = request;
    check_waiters_.push_back(completion);
    arm_check_deadline(request);
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    settings_.exchange()->send_exchange_command(
        request, node,
        [self, request](int code, const ExchangeCommandPtr& answer) {
            self->end_shared_check(request, code, answer);
        },
        RequestOrigin::management);
    return VMR_CMD_EXEC_OK;
}

void AutoUpdateService::arm_check_deadline(const ExchangeCommandPtr& request)
{
    // The exchange's completion is not certain (an exchange that is destroyed drops its
    // requests without one): the check ends all the same, a margin after the exchange
    // would have given its request up.
    check_timer_.expires_after(settings_.exchange()->give_up_time() + settings_.check_margin);
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    check_timer_.async_wait([self, request](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted || request != self->check_request_)
            return;
        log_warning("The version check of the management port had no end in time,for item:",
                    outside(self->item_->host));
        self->end_shared_check(request, VMR_CMD_EXEC_TIMEOUT, request);
    });
}

void AutoUpdateService::end_check_on_cancel()
{
    boost::system::error_code ignored;
    check_timer_.cancel(ignored);
    if (!check_request_)
        return;
    const ExchangeCommandPtr request = check_request_;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    io_service_.post(
        [self, request] { self->end_shared_check(request, VMR_SYSTEM_CANCELED, request); });
}

void AutoUpdateService::end_shared_check(const ExchangeCommandPtr& request, int code,
                                         const ExchangeCommandPtr& answer)
{
    if (request != check_request_)
        return; // it ended already (deadline, cancel): a later check may be in flight
    check_request_.reset();
    boost::system::error_code ignored;
    check_timer_.cancel(ignored);
    std::vector<ExchangeCallback> waiters;
    waiters.swap(check_waiters_);
    for (const ExchangeCallback& waiter : waiters)
        waiter(code, answer);
}

void AutoUpdateService::send_soft_version(int action, const boost::asio::ip::udp::endpoint& node,
                                          const ExchangeCallback& completion,
                                          RequestOrigin origin)
{
    settings_.exchange()->send_exchange_command(soft_version_command(action, *item_), node,
                                                completion, origin);
}

void AutoUpdateService::start_check_version()
{
    if (cancelled_ || busy())
        return; // one check, update or restart at a time
    if (!kept_current()) {
        // A program that is only guarded gets no checks.
        go_on_without_check();
        return;
    }
    boost::asio::ip::udp::endpoint node;
    const int selected = select_node_server(node);
    if (selected != VMR_CMD_EXEC_OK) {
        // Offline, or the server lists never came: guarding goes on all the same, and a
        // guarded program keeps the state of the answer that led to the check.
        const int answered = state_;
        state_ = selected;
        notify_state(selected);
        if (cancelled_ || state_ != selected)
            return;
        if (guarded())
            state_ = answered;
        go_on_without_check();
        return;
    }
    // The check's end goes on with the cycle: a wait still pending has no part in it.
    cancel_wait();
    state_ = VMR_SV_DL_BEGIN_UPDATE;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    send_soft_version(ACTION_NODE_CHECKVERSION, node,
                      [self, node](int code, const ExchangeCommandPtr& reply) {
                          self->check_version_response(node, code, reply);
                      });
}

void AutoUpdateService::go_on_without_check()
{
    // A guarded program's check comes at a probe's answer: its next probe still waits.
    guard_elapsed_ = 0;
    if (guarded())
        arm_guard_wait();
    else
        schedule_next();
}

bool AutoUpdateService::take_answer(int phase, int& code, const ExchangeCommandPtr& reply)
{
    if (cancelled_ || state_ != phase)
        return false;
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    notify_state(code);
    return !cancelled_;
}

void AutoUpdateService::check_version_response(const boost::asio::ip::udp::endpoint& node, int code,
                                               const ExchangeCommandPtr& reply)
{
    if (!take_answer(VMR_SV_DL_BEGIN_UPDATE, code, reply))
        return;
    if (code == VMR_CMD_EXEC_TIMEOUT) {
        // The next check draws a node server anew.
        node_server_.reset();
        log_warning("Wait check_version_response timeout,will wait next to try.");
        state_ = VMR_CMD_EXEC_TIMEOUT;
        schedule_next();
        return;
    }
    if (code != VMR_CMD_EXEC_OK) {
        log_error("check_version failed:", get_status_message(code));
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    state_ = VMR_CMD_EXEC_OK;
    // The server the check went to, not the answer's source address.
    if (!node_server_ || *node_server_ != node)
        node_server_ = boost::make_shared<boost::asio::ip::udp::endpoint>(node);
    on_latest_version(latest_version(*reply));
}

void AutoUpdateService::on_latest_version(int latest)
{
    if (latest > item_->ver) {
        log_info("Found new version:", latest, ",will update now!");
        const int result = manu_update_now(StateCallback());
        if (result != VMR_CMD_EXEC_OK)
            retry_next_interval(result);
        return;
    }
    if (latest == item_->ver)
        log_info("No new version found,current:", latest);
    else
        log_warning("Using a test version:", item_->ver,
                    ",no need update,current version is:", latest);
    guard_elapsed_ = 0;
    schedule_next();
}

void AutoUpdateService::retry_next_interval(int state)
{
    state_ = state;
    guard_elapsed_ = 0;
    schedule_next();
}

} // namespace update
} // namespace orvantis
