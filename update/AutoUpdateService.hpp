#pragma once

#include "UpdateConfigure.hpp"
#include "exchange/PendingExchange.hpp"
#include "util/RunningChild.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvantis {
class SimpleUdpExchangeProcesser;

namespace update {

// The state machine of one registered program on one timer: it probes a guarded
// program every "ginterval" seconds, starts its executable again when four probes in a
// row go unanswered, and waits "interval" seconds between version checks. Its timer
// follows the steady clock. The guard cycle, the restart procedure and the version check
// each have a source file of their own.
class AutoUpdateService : public boost::enable_shared_from_this<AutoUpdateService> {
public:
    typedef boost::function<void(int)> StateCallback;
    typedef std::chrono::steady_clock::duration Duration;
    // Starts the executable at path: 0 or 144 and its output; child is marked while the
    // start left the program's process running.
    typedef boost::function<int(const std::string& path, std::string& output, RunningChild& child)>
        ProgramStarter;

    // How the cycle counts and waits, and what it uses from outside it. The defaults are
    // the daemon's; tests give shorter waits and stand-ins of their own.
    struct Settings {
        Settings();
        // The length of one second of the item's "ginterval" and "interval", and of the
        // wait between two starts of a restart.
        Duration second;
        // Probes that may go unanswered in a row after the first before a restart.
        int guard_retries;
        // Starts of the executable after the first during a restart.
        int restart_polls;
        // Starts the program (ProcessUtil::start).
        ProgramStarter start_program;
        // The exchange that carries the requests: the current UDP service's, looked up at
        // every send.
        boost::function<SimpleUdpExchangeProcesser*()> exchange;
        // Saves the items file.
        boost::function<void()> save_items;
        // How many node servers the server lists name.
        boost::function<std::size_t()> node_servers;
    };

    AutoUpdateService(boost::asio::io_service& io_service, const AutoUpdateItemPtr& item,
                      const Settings& settings = Settings());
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
    // Kinds of wait_interval_execute.
    static constexpr int WAIT_GUARD = 1;
    static constexpr int WAIT_CHECK = 2;

    bool guarded() const { return (item_->guard & 0x2) != 0; }
    // An item's seconds as a wait; below one second is taken as one, so the cycle never spins.
    Duration item_seconds(int seconds) const;
    // Arms the timer, replacing the wait pending on it.
    void arm(Duration wait, const WaitHandler& handler);
    boost::asio::ip::udp::endpoint local_endpoint() const;

    // The guard cycle.
    void send_guard_request();
    void on_guard_response(std::uint32_t probe, int code, const ExchangeCommandPtr& reply);
    void on_good_answer();
    void on_unanswered_probe();
    void wait_interval_execute(int kind, const boost::system::error_code& error);

    // The restart procedure.
    void try_start_host(int n, const boost::system::error_code& error);
    // Starts the program once, unless its last start still runs; false when it failed.
    bool start_program_once();
    // Guarding goes on at the next round after a restart that could not start the program.
    void resume_after(int seconds);
    // Whether a re-registration ended the restart since the last poll; clears the mark.
    bool take_reregistration();
    void send_restart_notice();

    // The version check.
    void on_check_timer(const boost::system::error_code& error);

    boost::asio::io_service& io_service_;
    Settings settings_;
    boost::asio::steady_timer timer_;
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
    // The program's process of the last start, while it still runs.
    RunningChild last_start_;
};

typedef boost::shared_ptr<AutoUpdateService> AutoUpdateServicePtr;

} // namespace update
} // namespace orvantis
