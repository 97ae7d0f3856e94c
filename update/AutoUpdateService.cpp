#include "AutoUpdateService.hpp"

#include "Update.hpp"
#include "UpdateService.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/PathUtil.hpp"
#include "util/ProcessUtil.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// Waits of the guard cycle.
const int WAIT_GUARD = 1;
const int WAIT_CHECK = 2;
// Probes that may time out in a row before a restart.
const int GUARD_RETRIES = 3;

// Intervals below one second would make the cycle spin.
int at_least_one(int seconds) { return std::max(1, seconds); }

} // namespace

AutoUpdateService::AutoUpdateService(boost::asio::io_service& io_service,
                                     const AutoUpdateItemPtr& item)
    : io_service_(io_service),
      timer_(io_service),
      item_(item),
      state_(VMR_CMD_0_INIT),
      guard_retries_(GUARD_RETRIES),
      guard_elapsed_(0)
{
}

AutoUpdateService::~AutoUpdateService() { log_info("~AutoUpdateService"); }

boost::asio::ip::udp::endpoint AutoUpdateService::local_endpoint() const
{
    // The program's current port: a program that registers again elsewhere is probed there.
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(item_->port & 0xFFFF));
}

void AutoUpdateService::arm(int seconds, const WaitHandler& handler)
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    const std::uint64_t number = ++wait_number_;
    waiting_ = true;
    timer_.expires_from_now(boost::posix_time::seconds(seconds));
    timer_.async_wait([self, number, handler](const boost::system::error_code& error) {
        if (number == self->wait_number_)
            self->waiting_ = false;
        handler(error);
    });
}

void AutoUpdateService::start()
{
    if (cancelled_)
        return;
    if (guarded()) {
        send_guard_request();
    } else if (item_->guard & 0x1) {
        start_check_timer();
    } else {
        log_error("Not guard anymore due to cancel it!");
        state_ = VMR_UPDATE_CONFIG_ERROR;
        notify_state(state_);
    }
}

void AutoUpdateService::cancel()
{
    cancelled_ = true;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    if (!state_callback_)
        return;
    // Whoever waits for a notification learns of the end, and lets go of this service.
    StateCallback callback;
    callback.swap(state_callback_);
    io_service_.post([callback] { callback(VMR_SYSTEM_CANCELED); });
}

void AutoUpdateService::notify_state(int code)
{
    if (!state_callback_)
        return;
    const StateCallback callback = state_callback_;
    callback(code);
}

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
    arm(at_least_one(item_->interval), [self](const boost::system::error_code& error) {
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
    get_update_service()->send_exchange_command(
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
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    state_ = code;
    notify_state(code);
    if (cancelled_)
        return;

    if (code == VMR_CMD_EXEC_OK) {
        // Four probes in a row must go unanswered before a restart.
        guard_retries_ = GUARD_RETRIES;
        if (guard_elapsed_ > item_->interval) {
            start_check_version();
            return;
        }
        boost::shared_ptr<AutoUpdateService> self = shared_from_this();
        arm(at_least_one(item_->ginterval), [self](const boost::system::error_code& error) {
            self->wait_interval_execute(WAIT_GUARD, error);
        });
    } else if (code == VMR_CMD_EXEC_TIMEOUT) {
        if (guard_retries_ > 0 || !guarded()) {
            if (guard_retries_ > 0)
                --guard_retries_;
            schedule_next();
            return;
        }
        log_warning("Wait guard response timeout,will try to restart the host.");
        guard_retries_ = GUARD_RETRIES;
        get_host_service_executable(RESTART_POLLS);
    } else {
        log_error("Wait guard response error:", get_status_message(code), ",stop auto update for:",
                  item_->host);
    }
}

void AutoUpdateService::wait_interval_execute(int kind, const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || cancelled_)
        return;
    if (kind == WAIT_GUARD) {
        guard_elapsed_ += item_->ginterval;
        send_guard_request();
    } else if (kind == WAIT_CHECK) {
        start_check_version();
    } else {
        log_error("Unexpected  type:", kind, ",for wait_interval_execute!");
    }
}

void AutoUpdateService::start_check_timer()
{
    if (cancelled_)
        return;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(at_least_one(item_->interval),
        [self](const boost::system::error_code& error) { self->on_check_timer(error); });
}

void AutoUpdateService::on_check_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || cancelled_)
        return;
    start_check_version();
}

void AutoUpdateService::start_check_version()
{
    if (cancelled_)
        return;
    // The version check with the node servers is not built yet: the cycle goes on as after
    // a check that found no newer version.
    log_info("Version check skipped for:", item_->host);
    guard_elapsed_ = 0;
    schedule_next();
}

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
    const bool reregistered = take_reregistration();
    if (n < 0) {
        log_error("Start host failed due to timeout:", item_->host);
        notify_state(VMR_CMD_EXEC_TIMEOUT);
        send_guard_request();
        return;
    }
    if (error == boost::asio::error::operation_aborted) {
        // Only a re-registration ends the restart; any other cancel is not a success.
        if (reregistered) {
            notify_state(VMR_CMD_EXEC_OK);
            send_guard_request();
        }
        return;
    }
    if (!guarded()) {
        schedule_next(); // the program asked not to be guarded: no more starts
        return;
    }

    std::string output;
    const int result = ProcessUtil::start(item_->host, output);
    if (output.find("Already running.") != std::string::npos) {
        log_info("Already running,still need wait...");
    } else if (result != VMR_CMD_EXEC_OK) {
        log_error("Start failed for:", item_->host, ",result:", output);
        notify_state(result);
        resume_after(item_->ginterval);
        return;
    }
    send_restart_notice();
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(1, [self, n](const boost::system::error_code& wait_error) {
        self->try_start_host(n - 1, wait_error);
    });
}

void AutoUpdateService::resume_after(int seconds)
{
    if (cancelled_)
        return;
    // The next round tries again: a probe, a restart when it goes unanswered.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(at_least_one(seconds), [self](const boost::system::error_code& error) {
        if (self->cancelled_)
            return;
        if (error == boost::asio::error::operation_aborted) {
            if (!self->take_reregistration())
                return;
            self->notify_state(VMR_CMD_EXEC_OK);
        }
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
    get_update_service()->send_exchange_command(command, local_endpoint());
}

void AutoUpdateService::on_re_reghost()
{
    log_info("on_re_reghost,state:", state_);
    if (cancelled_)
        return;
    if (state_ == VMR_SV_ST_RESTARTING && waiting_) {
        // The pending poll (or the wait after a failed start) runs at once as cancelled.
        reregistered_ = true;
        boost::system::error_code ignored;
        timer_.cancel(ignored);
        log_info("Received service echo,so restart success!");
        return;
    }
    if (!waiting_ && !probing_) {
        // The cycle had ended (an error answer, a start that failed): it starts again.
        log_info("Guard cycle starts again for:", item_->host);
        start();
    }
}

void AutoUpdateService::stop_guard()
{
    if (cancelled_)
        return;
    if (state_ == VMR_SV_ST_RESTARTING) {
        log_info("Service is waiting to restart,so skip the stop guard messages.");
        return;
    }
    // Cleared, not toggled: a second request leaves the program unguarded.
    item_->guard &= ~0x2;
    get_update_configure()->save_items();
    start_check_timer();
}

} // namespace update
} // namespace orvantis
