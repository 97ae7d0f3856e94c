// The restart procedure: the program's executable started at once and then once a second,
// until the program registers again or the polls run out.
#include "AutoUpdateService.hpp"

#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/PathUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

void AutoUpdateService::get_host_service_executable(int polls)
{
    if (cancelled_)
        return;
    state_ = VMR_SV_ST_RESTARTING;
    // A probe still in flight no longer counts.
    probing_ = false;
    reregistered_ = false;
    if (item_->host.empty()) {
        log_error("get_host_service_executable() failed,the update executable is:", get_selfpath());
        // Whoever waits for this restart learns that nothing was started.
        notify_state(VMR_EXECUTE_SHELL_FAILED);
        resume_after(item_->ginterval);
        return;
    }
    log_info("Try to start the service:", item_->host);
    try_start_host(polls, boost::system::error_code());
}

void AutoUpdateService::try_start_host(int n, const boost::system::error_code& error)
{
    log_info("State is:", state_);
    if (cancelled_)
        return;
    // A re-registration ends the restart, also when its cancel came too late for the
    // pending wait (it had expired already) and after the last start.
    if (take_reregistration()) {
        notify_state(VMR_CMD_EXEC_OK);
        send_guard_request();
        return;
    }
    if (n < 0) {
        log_error("Start host failed due to timeout:", item_->host);
        notify_state(VMR_CMD_EXEC_TIMEOUT);
        send_guard_request();
        return;
    }
    if (error == boost::asio::error::operation_aborted)
        return; // any other cancel is not a success
    if (!guarded()) {
        notify_state(VMR_EXECUTE_SHELL_FAILED); // nothing started for whoever waits
        schedule_next(); // the program asked not to be guarded: no more starts
        return;
    }
    if (!start_program_once())
        return;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(settings_.second, [self, n](const boost::system::error_code& wait_error) {
        self->try_start_host(n - 1, wait_error);
    });
}

bool AutoUpdateService::start_program_once()
{
    if (last_start_.running()) {
        // A program that hangs at start must not pile up processes.
        log_warning("The last start still runs, so skip this start of:", item_->host);
        return true;
    }
    std::string output;
    const int result = settings_.start_program(item_->host, output, last_start_);
    if (output.find("Already running.") != std::string::npos) {
        log_info("Already running,still need wait...");
    } else if (result != VMR_CMD_EXEC_OK) {
        log_error("Start failed for:", item_->host, ",result:", output);
        notify_state(result);
        resume_after(item_->ginterval);
        return false;
    }
    send_restart_notice();
    return true;
}

void AutoUpdateService::resume_after(int seconds)
{
    if (cancelled_)
        return;
    // The next round tries again: a probe, a restart when it goes unanswered.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(seconds), [self](const boost::system::error_code& error) {
        if (self->cancelled_)
            return;
        if (self->take_reregistration())
            self->notify_state(VMR_CMD_EXEC_OK);
        else if (error == boost::asio::error::operation_aborted)
            return;
        self->send_guard_request();
    });
}

bool AutoUpdateService::take_reregistration()
{
    const bool reregistered = reregistered_;
    reregistered_ = false;
    return reregistered;
}

void AutoUpdateService::send_restart_notice()
{
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_UPSERVICE_UPDATESTOP);
    command->set_data("Will restart the service...");
    settings_.exchange()->send_exchange_command(command, local_endpoint());
}

void AutoUpdateService::on_re_reghost()
{
    log_info("on_re_reghost,state:", state_);
    if (cancelled_)
        return;
    if (state_ == VMR_SV_ST_RESTARTING && waiting_) {
        // The pending poll (or the wait after a failed start) runs at once as cancelled,
        // or, when it had expired already, it still finds the mark.
        reregistered_ = true;
        boost::system::error_code ignored;
        timer_.cancel(ignored);
        log_info("Received service echo,so restart success!");
        return;
    }
    if (busy()) {
        log_info("An update of the program is under way, so the registration changes nothing.");
        return;
    }
    if (!waiting_ && !probing_) {
        // The cycle had ended (an error answer, a start that failed): it starts again.
        log_info("Guard cycle starts again for:", item_->host);
        start();
    }
}

} // namespace update
} // namespace orvantis
