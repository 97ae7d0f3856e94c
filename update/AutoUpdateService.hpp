#pragma once

#include "UpdateConfigure.hpp"
#include "exchange/PendingExchange.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <cstdint>

namespace orvantis {
namespace update {

// The state machine of one registered program on one timer: it probes a guarded
// program every "ginterval" seconds, starts its executable again when four probes in a
// row go unanswered, and waits "interval" seconds between version checks.
class AutoUpdateService : public boost::enable_shared_from_this<AutoUpdateService> {
public:
    typedef boost::function<void(int)> StateCallback;
    // Starts of the executable after the first during a restart, one second apart.
    static constexpr int RESTART_POLLS = 10;

    AutoUpdateService(boost::asio::io_service& io_service, const AutoUpdateItemPtr& item);
    virtual ~AutoUpdateService();
    AutoUpdateService(const AutoUpdateService&) = delete;
    AutoUpdateService& operator=(const AutoUpdateService&) = delete;

    // Begins the cycle: a probe when guarded, else a check wait when kept current.
    void start();
    // Ends the service: no probe, restart or notification follows. A state callback
    // still set gets VMR_SYSTEM_CANCELED on a later turn.
    void cancel();
    // The program registered again: ends a restart, or starts an ended cycle again.
    void on_re_reghost();
    // The program asked not to be guarded any more.
    void stop_guard();
    // Starts the executable again: at once, then once a second, polls + 1 times in all.
    void get_host_service_executable(int polls);
    // The step after a version check or an update: a probe, or the wait for the next check.
    void schedule_next();
    // Waits "interval" seconds, then checks the version.
    void start_check_timer();
    // Asks a node server for a newer version.
    void start_check_version();

    int state() const { return state_; }
    const AutoUpdateItemPtr& item() const { return item_; }
    void set_state_callback(const StateCallback& callback) { state_callback_ = callback; }
    // Calls the state callback with code when one is set.
    void notify_state(int code);

private:
    typedef boost::function<void(const boost::system::error_code&)> WaitHandler;

    bool guarded() const { return (item_->guard & 0x2) != 0; }
    // Arms the timer, replacing the wait pending on it.
    void arm(int seconds, const WaitHandler& handler);
    void send_guard_request();
    void on_guard_response(std::uint32_t probe, int code, const ExchangeCommandPtr& reply);
    void wait_interval_execute(int kind, const boost::system::error_code& error);
    void on_check_timer(const boost::system::error_code& error);
    void try_start_host(int n, const boost::system::error_code& error);
    // Guarding goes on at the next round after a restart that could not start the program.
    void resume_after(int seconds);
    // Whether a re-registration cancelled the pending wait; clears the mark.
    bool take_reregistration();
    void send_restart_notice();
    boost::asio::ip::udp::endpoint local_endpoint() const;

    boost::asio::io_service& io_service_;
    boost::asio::deadline_timer timer_;
    AutoUpdateItemPtr item_;
    int state_;
    int guard_retries_;
    int guard_elapsed_;
    StateCallback state_callback_;
    // The wait armed last, and whether it is still pending.
    std::uint64_t wait_number_ = 0;
    bool waiting_ = false;
    // The probe in flight: only its answer counts.
    std::uint32_t probe_number_ = 0;
    bool probing_ = false;
    // A re-registration ended the restart poll that was pending.
    bool reregistered_ = false;
    bool cancelled_ = false;
};

typedef boost::shared_ptr<AutoUpdateService> AutoUpdateServicePtr;

} // namespace update
} // namespace orvantis
