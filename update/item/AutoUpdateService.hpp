#pragma once

#include "items/UpdateConfigure.hpp"
#include "exchange/PendingExchange.hpp"
#include "instance/RunningInstance.hpp"
#include "item/UpdateRun.hpp"
#include "log/LogLimiter.hpp"
#include "util/ChildProcess.hpp"
#include "util/ProcessUtil.hpp"
#include "util/RunningChild.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvantis {
class SimpleUdpExchangeProcesser;

namespace update {

class UpdateFolders;

// The state machine of one registered program on one timer: it probes a guarded
// program every "ginterval" seconds, starts its executable again when four probes in a
// row go unanswered, asks a node server for a newer version every "interval" seconds and
// installs it: download, unpack, stop the program, copy, scripts, restart, clean-up. Its
// timer follows the steady clock. The item's phase is state(), a status code: -81 built,
// -99 probe sent, -98 version check sent, -89 update request sent, -97 downloading,
// -96 unpacking, -95 applying, -85 restarting, 0 idle, else the outcome of the last step
// (1 time-out, 108 no node server, 115 nothing to do, 118 no update, 141 failed, 144 a
// restart could not start the program, or a guard answer's code). While a check, an update or a
// restart is under way (busy), no guard answer changes the state and no other check, update or
// restart starts. The guard cycle, the restart, the check, the update request, the download, the
// stop request and the installation each have a source file of their own.
class AutoUpdateService : public boost::enable_shared_from_this<AutoUpdateService> {
public:
    typedef boost::function<void(int)> StateCallback;
    // Called once when a stop request has ended, with 0 when the program answered that
    // it stops, else the code it answered, or 1 when no answer came in time.
    typedef boost::function<void(int)> StopCallback;
    typedef std::chrono::steady_clock::duration Duration;
    // The end of a start: 0 or 144, and the program's output.
    typedef ProcessUtil::StartCompletion StartCompletion;
    // Starts the executable at path on the I/O service and calls done once, on a later
    // turn; child is marked while the program's process of that start runs.
    typedef boost::function<void(boost::asio::io_service& io_service, const std::string& path,
                                 RunningChild& child, const StartCompletion& done)>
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
        // The exchange that carries the requests: the UDP service's, looked up at every
        // send.
        boost::function<SimpleUdpExchangeProcesser*()> exchange;
        // Saves the items file (through the group commit of the items).
        boost::function<void()> save_items;
        // A node server of the server lists, drawn at random; false when they name none.
        boost::function<bool(boost::asio::ip::udp::endpoint&)> random_node_server;
        // The longest wait for the program's answer to a stop request (20 s); only the
        // answer ends it sooner, never the exchange's giving up.
        Duration stop_wait;
        // How long after the exchange would have given it up a version check of the
        // management port ends all the same (3 s).
        Duration check_margin;
        // The wait between two attempts to copy an update's files (5 s).
        Duration copy_retry_wait;
        // The longest run of a package's Lua or shell script (300 s), after which its
        // process group gets SIGTERM, and SIGKILL after script_kill_wait (5 s).
        Duration script_bound;
        Duration script_kill_wait;
        // The program folders with an update under way, shared by every item.
        boost::function<UpdateFolders*()> update_folders;
        // What a restart ends of the instance that runs, and how long it waits for it.
        RunningInstance::Settings instance;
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
    // Starts the executable again, whatever the guard bit: at once, then a second after
    // each start has ended, polls + 1 times in all, until the program registers again,
    // also while a start's process still runs; no start while the last one's process
    // runs. An instance that a start of an earlier restart left running is ended first
    // (ChildProcess::end_session). The restart ends in a state from which the cycle goes on.
    void get_host_service_executable(int polls);
    // The step after a version check or an update: a probe, or the wait for the next check.
    void schedule_next();
    // Waits "interval" seconds, then checks the version.
    void start_check_timer();
    // The version check of the cycle: a newer version is installed, else the cycle goes on.
    void start_check_version();

    // For the management interface. origin says whom a request serves: the requests of
    // the management port have a share of the exchange's table of their own.
    // Sends a version check (5203) of the management port to a node server with
    // completion, which gets (0, the answer: field 11 holds the latest version) or (1,
    // the request) after the time-out, at the latest the exchange's time-out and
    // Settings::check_margin after the send, or (VMR_SYSTEM_CANCELED, the request) on a
    // later turn after cancel: 0, or 108 when no node server is known, or
    // VMR_SYSTEM_CANCELED after cancel. A call while such a check waits joins it and gets
    // the same answer. Leaves the state and the cycle as they are.
    int check_version(const ExchangeCallback& completion);
    // Asks a node server for the update now (5205): 0 when asked, and callback (when not
    // empty) replaces the state callback and hears the answer's code first; 108 when no
    // node server is known, and the cycle goes on untouched; the state when it is not 0,
    // or 115 for a program that is not kept current (bit 0x1 of "guard"), and nothing
    // happens.
    int manu_update_now(const StateCallback& callback,
                        RequestOrigin origin = RequestOrigin::own);
    // Asks the program to stop (5907 "Will updating the service...") and calls done once,
    // when the program answered or after Settings::stop_wait, on a later turn; the daemon
    // goes on serving meanwhile. Does not change the state. A call while a stop request
    // is waiting joins it. "/restartService" continues with its restart in done.
    void stop_service_and_wait(const StopCallback& done,
                               RequestOrigin origin = RequestOrigin::own);
    // Asks the program to stop ahead of a restart, as stop_service_and_wait does, and ends
    // what must end before the restart starts it again: a program that answered is given
    // its time to end by itself, then what still holds its port is ended; after a stop that
    // went unanswered, only an instance that the kernel shows hung (RunningInstance). done
    // gets the stop's outcome once that is over.
    void stop_for_restart(const StopCallback& done, RequestOrigin origin = RequestOrigin::own);
    // Whether a check, an update or a restart is under way.
    bool busy() const;

    int state() const { return state_; }
    // The starts after the first of a restart (Settings::restart_polls).
    int restart_polls() const { return settings_.restart_polls; }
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
    bool kept_current() const { return (item_->guard & 0x1) != 0; }
    // An item's seconds as a wait; below one second is taken as one, so the cycle never spins.
    Duration item_seconds(int seconds) const;
    // Arms the timer, replacing the wait pending on it.
    void arm(Duration wait, const WaitHandler& handler);
    // Cancels the wait pending on the timer.
    void cancel_wait();
    boost::asio::ip::udp::endpoint local_endpoint() const;
    // Removes what an update killed half-way left in the program folder, unless an update
    // holds the folder now.
    void remove_stale_work_files_once();

    // The guard cycle.
    void send_guard_request();
    void on_guard_response(std::uint32_t probe, int code, const ExchangeCommandPtr& reply);
    void on_good_answer();
    // Waits "ginterval" seconds before the next probe.
    void arm_guard_wait();
    void on_unanswered_probe();
    void wait_interval_execute(int kind, const boost::system::error_code& error);

    // The restart procedure.
    // Begins a restart of polls; guard: the guard's own, which ends an instance that keeps
    // the program's starts out once the kernel shows it hung.
    void begin_restart(int polls, bool guard);
    // Ends the instance that the last start left running, if this daemon still holds it,
    // and then goes on with the first poll of polls.
    void end_last_start(int polls);
    // A start of the guard's restart found the program running: its instance is looked at,
    // and ended when hung.
    void check_running_instance();
    // The look at the instance of the restart numbered restart is over: a poll that waited
    // for its end goes on.
    void on_instance_checked(std::uint64_t restart);
    // The instance of the item's program as it runs now, for restart or stop.
    boost::shared_ptr<RunningInstance> running_instance();
    // A probe of the instance: answered is called when the program answers it.
    void send_instance_probe(const std::function<void()>& answered);
    void on_last_start_ended(std::uint64_t restart, int polls);
    void try_start_host(int n, const boost::system::error_code& error);
    // Starts the program once, unless its last start still runs; the poll goes on when
    // the start has ended.
    void start_program_once(int n);
    // The end of a start of restart; nothing when that restart has ended.
    void on_program_started(std::uint64_t restart, int n, int result, const std::string& output);
    // Waits one second before the poll n - 1.
    void arm_next_poll(int n);
    // The restart has ended with code (0 registered again, 1 timed out): whoever waits
    // hears it, and the cycle goes on.
    void end_restart(int code);
    // The restart could not start the program: whoever waits hears code, and guarding
    // goes on at the next round.
    void fail_restart(int code);
    // Lets go of the instance that the restart looked at.
    void drop_instance();
    // Whether a re-registration ended the restart since the last poll; clears the mark.
    bool take_reregistration();
    void send_restart_notice();

    // The version check.
    void on_check_timer(const boost::system::error_code& error);
    // The remembered node server, else one drawn from the lists: 0, or 108 (logged).
    int select_node_server(boost::asio::ip::udp::endpoint& endpoint);
    // Sends the item's soft version to node with action (5203 or 5205).
    void send_soft_version(int action, const boost::asio::ip::udp::endpoint& node,
                           const ExchangeCallback& completion,
                           RequestOrigin origin = RequestOrigin::own);
    // Ends the check of the management port sent as request with a time-out at its
    // deadline, unless it has ended by then.
    void arm_check_deadline(const ExchangeCommandPtr& request);
    // Ends the check of the management port in flight with VMR_SYSTEM_CANCELED on a later
    // turn, unless it has ended by then.
    void end_check_on_cancel();
    // The end of the check of the management port sent as request, for everyone who waits
    // for it; nothing when that check has ended already.
    void end_shared_check(const ExchangeCommandPtr& request, int code,
                          const ExchangeCommandPtr& answer);
    // Takes the answer to the request of phase (the state it set): false when it no longer
    // counts; else code becomes the answer's result (for 0), and it is notified.
    bool take_answer(int phase, int& code, const ExchangeCommandPtr& reply);
    void check_version_response(const boost::asio::ip::udp::endpoint& node, int code,
                                const ExchangeCommandPtr& reply);
    void on_latest_version(int latest);
    // After a check that could not be made: the next probe a "ginterval" after the answer
    // that led to the check, or for a program that is not guarded the next check's wait.
    void go_on_without_check();
    // After a check or an update request that failed: the cycle goes on, and the check
    // comes again at the next interval.
    void retry_next_interval(int state);

    // The update request and the start of the update.
    void on_auto_update_response(int code, const ExchangeCommandPtr& reply);
    bool parse_update_info(const std::string& text, VelmoraUpdateInfo& info);
    // Claims the program folder and prepares the unpack folder and the download file.
    void begin_update(const UpdateRunPtr& run);

    // The download.
    void start_download(const UpdateRunPtr& run);
    void on_download_complete(const UpdateRunPtr& run, int code, const std::string& text);
    void follow_redirection(const UpdateRunPtr& run, const std::string& location);

    // The stop request: only the program's answer ends its wait before the deadline.
    void on_stop_answer(std::uint64_t request, int code, const ExchangeCommandPtr& reply);
    void update_stop_response(int code, const ExchangeCommandPtr& reply);
    void on_stop_deadline(std::uint64_t request, const boost::system::error_code& error);
    void end_stop_wait(int stop_state);

    // The installation: each step goes on with the next, the last with end_update.
    void unpack_update(const UpdateRunPtr& run);
    void apply_update(const UpdateRunPtr& run);
    void copy_update_files(const UpdateRunPtr& run, int attempt);
    void run_update_scripts(const UpdateRunPtr& run);
    // Runs the Lua script in a child process of its own (ScriptProcess); the update goes
    // on when its group has ended.
    void execute_update_lua(const UpdateRunPtr& run);
    void on_update_lua_end(const UpdateRunPtr& run, bool succeeded);
    // The shell script when the level asks for it, else the end of the update.
    void run_update_shell(const UpdateRunPtr& run);
    // Runs the shell script in a process group of its own; the update goes on when the
    // group has ended.
    void execute_update_shell(const UpdateRunPtr& run);
    // How both scripts are followed: in a group of their own, within the script bound.
    ChildProcess::Options script_options() const;
    void on_update_shell_end(const UpdateRunPtr& run, const std::string& script,
                             const ChildProcess::Outcome& outcome);
    // Marks the run failed with state 141 and goes on with its end.
    void fail_update(const UpdateRunPtr& run);
    // Starts a program that the update stopped, then sets the state and cleans up.
    void end_update(const UpdateRunPtr& run);
    // Starts an unguarded program that the update stopped once; the update ends then.
    void start_stopped_program(const UpdateRunPtr& run, bool applied);
    // Sets the state of the ended update (unless a restart began) and cleans up.
    void finish_update(const UpdateRunPtr& run, bool applied, bool restarting);
    void cleanup_update(const UpdateRunPtr& run, bool restarting);

    boost::asio::io_service& io_service_;
    Settings settings_;
    boost::asio::steady_timer timer_;
    AutoUpdateItemPtr item_;
    int state_;
    int guard_retries_;
    int guard_elapsed_;
    StateCallback state_callback_;
    // The check of the management port in flight (its request, null when none), its
    // deadline and who waits for it.
    ExchangeCommandPtr check_request_;
    boost::asio::steady_timer check_timer_;
    std::vector<ExchangeCallback> check_waiters_;
    // The node server that answered the last check, asked again by the next one.
    boost::shared_ptr<boost::asio::ip::udp::endpoint> node_server_;
    // The stop request: its outcome, its deadline, who waits for it.
    int stop_state_;
    boost::asio::steady_timer stop_timer_;
    std::uint64_t stop_request_ = 0;
    std::vector<StopCallback> stop_waiters_;
    // The wait armed last, and whether it is still pending.
    std::uint64_t wait_number_ = 0;
    bool waiting_ = false;
    // The probe in flight: only its answer counts.
    std::uint32_t probe_number_ = 0;
    bool probing_ = false;
    // A re-registration ended the restart poll that was pending.
    bool reregistered_ = false;
    // A start of the restart is under way.
    bool starting_ = false;
    // The restart is ending the instance of an earlier start.
    bool ending_ = false;
    // The guard's restart takes its first look at the instance that runs.
    bool sampling_ = false;
    // Counts the restarts begun: the end of a start counts only for its own.
    std::uint64_t restart_number_ = 0;
    // The instance that the guard's restart looks at, whether it has been looked at, and
    // the poll that waits while its processes are ended.
    boost::shared_ptr<RunningInstance> instance_;
    bool instance_checked_ = false;
    bool poll_waits_ = false;
    int waiting_poll_ = 0;
    // The instance that a stop ahead of a restart or a copy ends.
    boost::shared_ptr<RunningInstance> stopped_instance_;
    bool cancelled_ = false;
    // The lines that management requests can cause in any number (no node server, an
    // update refused).
    LogLimiter lines_;

    // Whether a line of kind about the program, one that repeats for as long as it cannot
    // be reached or started, is written now (the UDP service's program_lines).
    bool repeated_line(int level, const char* kind) const;
    // The program answers: its lines that repeat are written at once again.
    void forget_repeated_lines() const;
};

typedef boost::shared_ptr<AutoUpdateService> AutoUpdateServicePtr;

// The latest version of a version-check answer: the low 32 bits of field 11, signed.
int latest_version(const ExchangeCommand& answer);

} // namespace update
} // namespace orvantis
