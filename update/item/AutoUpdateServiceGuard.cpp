// The guard cycle: a probe, its answer, the wait of "ginterval" seconds, the next probe.
#include "item/AutoUpdateService.hpp"

#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"

#include <boost/make_shared.hpp>

#include <limits>

namespace orvantis {
namespace update {

void AutoUpdateService::schedule_next()
{
    if (cancelled_)
        return;
    if (guarded()) {
        send_guard_request();
        return;
    }
    guard_elapsed_ = 0;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(item_->check_seconds()), [self](const boost::system::error_code& error) {
        self->wait_interval_execute(WAIT_CHECK, error);
    });
}

void AutoUpdateService::send_guard_request()
{
    if (cancelled_ || probing_)
        return; // one probe in flight: its answer goes on with the cycle
    if (!guarded()) {
        schedule_next();
        return;
    }
    state_ = VMR_SV_DL_GUARDING;
    probing_ = true;
    const std::uint32_t probe = ++probe_number_;
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_UPSERVICE_GUARD);
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    settings_.exchange()->send_exchange_command(
        command, local_endpoint(), [self, probe](int code, const ExchangeCommandPtr& reply) {
            self->on_guard_response(probe, code, reply);
        });
}

void AutoUpdateService::on_guard_response(std::uint32_t probe, int code,
                                          const ExchangeCommandPtr& reply)
{
    if (cancelled_ || probe != probe_number_ || !probing_)
        return; // an answer to a probe that is no longer the one in flight
    probing_ = false;
    if (busy())
        return; // a check, an update or a restart went on meanwhile: its own steps lead
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    state_ = code;
    notify_state(code);
    // The callback may have gone on with the cycle itself (the loader starts a check).
    if (cancelled_ || state_ != code || probing_ || waiting_)
        return;

    if (code == VMR_CMD_EXEC_OK) {
        on_good_answer();
    } else if (code == VMR_CMD_EXEC_TIMEOUT) {
        on_unanswered_probe();
    } else {
        log_error("Wait guard response error:", get_status_message(code),
                  ",stop auto update for:", outside(item_->host));
    }
}

void AutoUpdateService::on_good_answer()
{
    // Four probes in a row must go unanswered before a restart.
    guard_retries_ = settings_.guard_retries;
    forget_repeated_lines();
    if (guard_elapsed_ > item_->check_seconds()) {
        start_check_version();
        return;
    }
    arm_guard_wait();
}

void AutoUpdateService::arm_guard_wait()
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(item_->guard_seconds()), [self](const boost::system::error_code& error) {
        self->wait_interval_execute(WAIT_GUARD, error);
    });
}

void AutoUpdateService::on_unanswered_probe()
{
    if (guard_retries_ > 0 || !guarded()) {
        if (guard_retries_ > 0)
            --guard_retries_;
        schedule_next();
        return;
    }
    const char* const line = "Wait guard response timeout,will try to restart the host.";
    if (repeated_line(LOG_WARNING, line))
        log_warning(line);
    guard_retries_ = settings_.guard_retries;
    begin_restart(settings_.restart_polls, true);
}

void AutoUpdateService::wait_interval_execute(int kind, const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || cancelled_)
        return;
    if (busy())
        return; // a wait of the cycle that a check or an update overtook
    if (kind == WAIT_GUARD) {
        // The same "at least one" seconds that were waited, and never beyond the largest value.
        const int waited = item_->guard_seconds();
        guard_elapsed_ = guard_elapsed_ > std::numeric_limits<int>::max() - waited
                             ? std::numeric_limits<int>::max()
                             : guard_elapsed_ + waited;
        send_guard_request();
    } else if (kind == WAIT_CHECK) {
        start_check_version();
    } else {
        log_error("Unexpected  type:", kind, ",for wait_interval_execute!");
    }
}

} // namespace update
} // namespace orvantis
