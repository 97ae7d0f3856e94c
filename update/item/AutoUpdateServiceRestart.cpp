// The restart procedure: an instance that an earlier start left running ended first, then
// the program's executable started at once and then a second after each start has ended,
// until the program registers again or the polls run out. A start runs on the I/O service
// (ProcessUtil), so the daemon goes on serving meanwhile. The guard's own restart looks at
// the instance that runs before it starts anything: when a start finds the program running,
// that instance is ended once the kernel shows it hung (RunningInstance), and no start comes
// while its processes are being ended, or while its samples go on past the second (its
// socket's queue full under a flood, say).
#include "item/AutoUpdateService.hpp"

#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "util/PathUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

void AutoUpdateService::get_host_service_executable(int polls)
{
    begin_restart(polls, false);
}

void AutoUpdateService::begin_restart(int polls, bool guard)
{
    if (cancelled_)
        return;
    state_ = VMR_SV_ST_RESTARTING;
    // A probe still in flight no longer counts, nor does a start of an earlier restart.
    probing_ = false;
    reregistered_ = false;
    starting_ = false;
    ++restart_number_;
    drop_instance();
    instance_checked_ = false;
    if (item_->host.empty()) {
        log_error("get_host_service_executable() failed,the update executable is:", get_selfpath());
        fail_restart(VMR_EXECUTE_SHELL_FAILED);
        return;
    }
    log_info("Try to start the service:", outside(item_->host));
    if (!guard) {
        end_last_start(polls);
        return;
    }
    // Before the restart sends the program anything.
    instance_ = running_instance();
    sampling_ = true;
    const std::uint64_t restart = restart_number_;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    instance_->take_first_sample([self, restart, polls] {
        if (self->cancelled_ || restart != self->restart_number_)
            return;
        self->sampling_ = false;
        self->end_last_start(polls);
    });
}

boost::shared_ptr<RunningInstance> AutoUpdateService::running_instance()
{
    unsigned short own_port = 0;
    if (SimpleUdpExchangeProcesser* exchange = settings_.exchange()) {
        boost::system::error_code error;
        const boost::asio::ip::udp::endpoint own = exchange->socket().local_endpoint(error);
        if (!error)
            own_port = own.port();
    }
    const boost::weak_ptr<AutoUpdateService> weak = shared_from_this();
    return boost::make_shared<RunningInstance>(
        io_service_, settings_.instance, item_, own_port,
        [weak](const std::function<void()>& answered) {
            if (const boost::shared_ptr<AutoUpdateService> self = weak.lock())
                self->send_instance_probe(answered);
        });
}

void AutoUpdateService::send_instance_probe(const std::function<void()>& answered)
{
    SimpleUdpExchangeProcesser* const exchange = settings_.exchange();
    if (!exchange)
        return;
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_UPSERVICE_GUARD);
    exchange->send_exchange_command(command, local_endpoint(),
                                    [answered](int code, const ExchangeCommandPtr&) {
                                        if (code == VMR_CMD_EXEC_OK)
                                            answered();
                                    });
}

void AutoUpdateService::check_running_instance()
{
    instance_checked_ = true;
    const std::uint64_t restart = restart_number_;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    instance_->end_if_hung([self, restart] { self->on_instance_checked(restart); });
}

void AutoUpdateService::on_instance_checked(std::uint64_t restart)
{
    if (cancelled_ || restart != restart_number_ || state_ != VMR_SV_ST_RESTARTING || !poll_waits_)
        return;
    poll_waits_ = false;
    try_start_host(waiting_poll_, boost::system::error_code());
}

void AutoUpdateService::end_last_start(int polls)
{
    // Only an instance that this daemon started and has not reaped: nothing else is hit.
    const boost::shared_ptr<ChildProcess> last = item_->last_start.follower();
    const std::uint64_t restart = restart_number_;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    if (last &&
        last->end_session([self, restart, polls] { self->on_last_start_ended(restart, polls); })) {
        log_warning("The last start still runs, so end it before this restart of:",
                    outside(item_->host));
        ending_ = true;
        return;
    }
    try_start_host(polls, boost::system::error_code());
}

void AutoUpdateService::on_last_start_ended(std::uint64_t restart, int polls)
{
    ending_ = false;
    if (cancelled_ || restart != restart_number_ || state_ != VMR_SV_ST_RESTARTING)
        return;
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
        end_restart(VMR_CMD_EXEC_OK);
        return;
    }
    if (n < 0) {
        log_error("Start host failed due to timeout:", outside(item_->host));
        end_restart(VMR_CMD_EXEC_TIMEOUT);
        return;
    }
    if (error == boost::asio::error::operation_aborted)
        return; // any other cancel is not a success
    start_program_once(n);
}

void AutoUpdateService::start_program_once(int n)
{
    if (instance_ && instance_->holds_starts()) {
        // Started now, it would find the instance that is being ended, or watched until it
        // shows progress or proves hung, still running.
        poll_waits_ = true;
        waiting_poll_ = n;
        return;
    }
    if (item_->last_start.running()) {
        // A program that hangs at start must not pile up processes.
        log_warning("The last start still runs, so skip this start of:", outside(item_->host));
        arm_next_poll(n);
        return;
    }
    starting_ = true;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    const std::uint64_t restart = restart_number_;
    settings_.start_program(io_service_, item_->host, item_->last_start,
                            [self, restart, n](int result, const std::string& output) {
                                self->on_program_started(restart, n, result, output);
                            });
}

void AutoUpdateService::on_program_started(std::uint64_t restart, int n, int result,
                                           const std::string& output)
{
    // The restart of this start ended when the program registered: its end changes nothing.
    if (cancelled_ || restart != restart_number_ || !starting_)
        return;
    starting_ = false;
    const bool running = output.find("Already running.") != std::string::npos;
    if (running)
        log_info("Already running,still need wait...");
    if (running && instance_ && !instance_checked_)
        check_running_instance();
    if (running || result == VMR_CMD_EXEC_OK)
        send_restart_notice();
    if (take_reregistration()) {
        end_restart(VMR_CMD_EXEC_OK); // it registered while it was being started
        return;
    }
    if (!running && result != VMR_CMD_EXEC_OK) {
        if (repeated_line(LOG_ERROR, "Start failed for:"))
            log_error("Start failed for:", outside(item_->host), ",result:", outside(output));
        fail_restart(result);
        return;
    }
    arm_next_poll(n);
}

void AutoUpdateService::arm_next_poll(int n)
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(settings_.second, [self, n](const boost::system::error_code& wait_error) {
        self->try_start_host(n - 1, wait_error);
    });
}

void AutoUpdateService::end_restart(int code)
{
    drop_instance();
    state_ = code;
    notify_state(code);
    // The callback may have gone on with the cycle itself.
    if (cancelled_ || state_ != code || probing_ || waiting_)
        return;
    // A probe, or for a program that is not guarded the wait for its next check.
    send_guard_request();
}

void AutoUpdateService::fail_restart(int code)
{
    drop_instance();
    state_ = code;
    // Whoever waits for this restart learns that nothing was started.
    notify_state(code);
    if (cancelled_ || state_ != code || probing_ || waiting_)
        return;
    // The next round tries again: a probe, a restart when it goes unanswered.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(item_->ginterval), [self](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted && !self->cancelled_)
            self->send_guard_request();
    });
}

void AutoUpdateService::drop_instance()
{
    // What it signalled goes on being ended; nothing of it comes back here.
    if (instance_)
        instance_->cancel();
    instance_.reset();
    sampling_ = false;
    poll_waits_ = false;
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
    // A program may register as often as it likes: these lines are kept to a few a second.
    lines_.log(LOG_INFO, "on_re_reghost,state:", state_);
    if (cancelled_)
        return;
    if (state_ == VMR_SV_ST_RESTARTING && starting_) {
        // Its start may stay in the foreground: the restart ends now, not at its end, and
        // the program that runs gets the notice that the end of its start would have sent.
        starting_ = false;
        send_restart_notice();
        log_info("Received service echo,so restart success!");
        end_restart(VMR_CMD_EXEC_OK);
        return;
    }
    if (state_ == VMR_SV_ST_RESTARTING && waiting_) {
        // The pending poll runs at once as cancelled, or, when it had expired already, it
        // still finds the mark.
        reregistered_ = true;
        cancel_wait();
        log_info("Received service echo,so restart success!");
        return;
    }
    if (state_ == VMR_SV_ST_RESTARTING &&
        (sampling_ || poll_waits_ || (instance_ && instance_->holds_starts()))) {
        // The first poll, or the one that waits for the instance's samples or the hung
        // instance's end, ends the restart.
        reregistered_ = true;
        log_info("Received service echo,so restart success!");
        return;
    }
    if (state_ == VMR_SV_ST_RESTARTING && ending_) {
        lines_.log(LOG_INFO, "The last start is being ended, so the registration changes nothing.");
        return;
    }
    if (busy()) {
        lines_.log(LOG_INFO,
                   "An update of the program is under way, so the registration changes nothing.");
        return;
    }
    if (!waiting_ && !probing_) {
        // The cycle had ended (an error answer, a start that failed): it starts again.
        log_info("Guard cycle starts again for:", outside(item_->host));
        start();
    }
}

} // namespace update
} // namespace orvantis
