#pragma once

#include "log/LogLimiter.hpp"
#include "sender/ProcessWalk.hpp"
#include "sender/SenderCheck.hpp"
#include "sender/SocketLookups.hpp"
#include "sender/WaitingCommands.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// Decides the guarded programs' commands that change what the daemon runs. Each waits for a
// lookup of its sender's port begun after it arrived (SocketLookups: off the loop, the listed
// items' ports first, within a budget of time), and is decided in the handler that gets the
// verdict. A command that must come from a process of the program it names then waits for a
// walk of the processes: one walk serves every command waiting when it began, matching each
// process against all of their programs and sockets at once, so it costs the same for one
// command as for many. The walk runs on the loop in steps of a few milliseconds, each
// followed by a turn for whatever else is ready; it uses idle time freely and takes a tenth
// of the time while other work waits. Once it has ended, the port is looked up again, and in
// the handler that gets that verdict each process found is read again through the folder
// kept of it and the program file is opened again. One sender's commands are carried out in
// the order they arrived. A command that has waited too long is refused as busy.
class ProgramRule : public boost::enable_shared_from_this<ProgramRule> {
public:
    typedef WaitingCommand::Clock Clock;
    // Hears a command decided: taken when refusal is empty, else refused for that reason.
    typedef std::function<void(const WaitingCommandPtr& command, const std::string& refusal)>
        Decision;
    // Reads a command once its port is trusted: the program it names, its item, whether a
    // walk must find it; the reason it is refused, or empty.
    typedef std::function<std::string(WaitingCommand& command)> Preparation;
    // Makes the walk for the targets.
    typedef std::function<std::unique_ptr<ProcessWalk>(std::vector<ProcessWalk::Target> targets)>
        WalkFactory;

    struct Settings {
        Settings();
        // The longest a command waits before it is refused as busy (5 s).
        Clock::duration wait_limit;
        // The longest step of a walk or of the decisions on one verdict (5 ms).
        Clock::duration step;
        // The shortest step of a walk while other work waits.
        Clock::duration least_step;
        // The walk: of /proc, by default.
        WalkFactory walk;
        // How long a refused port stays refused without a lookup (1 s): a socket of another
        // user on a port keeps its commands out no more than this after it has closed.
        Clock::duration refusal_memory;
        // How the ports' sockets are looked up.
        SocketLookups::Settings lookups;
    };

    ProgramRule(boost::asio::io_service& io_service, const Settings& settings,
                const Preparation& preparation, const Decision& decision);
    ~ProgramRule();
    ProgramRule(const ProgramRule&) = delete;
    ProgramRule& operator=(const ProgramRule&) = delete;

    // Begins to look ports up; own_port is the daemon's.
    void start(unsigned short own_port);
    // Nothing is decided any more.
    void stop();
    // Takes a command to wait for its port's lookup; a port remembered as refused, or a
    // bound of what waits, refuses it at once.
    void submit(const WaitingCommandPtr& command);
    // When the refusal remembered for port is over, for the commands that come from it; none
    // when they are looked up (nothing is remembered, or the port is a listed item's).
    std::optional<Clock::time_point> refused_until(unsigned short port, bool listed);
    // The walks begun so far, and the lookups made.
    std::uint64_t walks() const { return walks_; }
    std::uint64_t lookups() const { return lookups_->lookups(); }
    // What the rule holds for senders' commands, in all its parts: the commands that wait, the
    // lookups asked for and waiting, the refusals remembered.
    std::size_t held() const;

private:
    // A verdict on a port: decides what it serves.
    void on_lookup(const SocketLookups::Result& result);
    // Decides command on the verdict result gave, or lets it wait on (for a walk, or for a
    // lookup after the earlier command of its sender).
    void judge(const WaitingCommandPtr& command, const SocketLookups::Result& result);
    // The reason a command that a walk served is refused on verdict, empty when it is taken.
    std::string refusal_after_walk(const WaitingCommand& command,
                                   const SenderCheck::Verdict& verdict);
    // Asks for the lookups that the commands of the ports touched wait for, and takes out
    // what was decided there.
    void settle(const std::set<unsigned short>& ports);

    // Posts the next step of the walk, unless one is posted.
    void post_step();
    void do_step();
    void begin_walk();
    // The walk has ended: what it served waits for its port's lookup.
    void end_walk();
    // Hands the decision on command to the daemon.
    void decide_now(const WaitingCommandPtr& command, const std::string& refusal);
    // The deadline of a step that begins now: shorter while other work waits.
    Clock::time_point step_deadline();
    void arm_expiry();
    void on_expiry(const boost::system::error_code& error);

    boost::asio::io_service& io_service_;
    Settings settings_;
    Preparation preparation_;
    Decision decision_;
    SenderCheck checks_;
    boost::shared_ptr<SocketLookups> lookups_;
    WaitingCommands waiting_;
    boost::asio::steady_timer expiry_timer_;
    // The latest lookup asked for each port that has not begun yet as far as the rule knows,
    // while a command of the port waits for one.
    std::map<unsigned short, Clock::time_point> requested_;
    // The walk under way (none when idle), the commands it serves, the walks begun.
    std::unique_ptr<ProcessWalk> walk_;
    std::vector<WaitingCommandPtr> served_;
    std::uint64_t walks_ = 0;
    // A step is posted; when the last step ended.
    bool stepping_ = false;
    Clock::time_point last_step_end_;
    bool stopped_ = false;
    // A failing lookup may fail for every command.
    LogLimiter failure_log_;
};

} // namespace update
} // namespace orvantis
