#pragma once

#include "sender/ProcessWalk.hpp"
#include "sender/SenderCheck.hpp"
#include "sender/WaitingCommands.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// Decides the guarded programs' commands that must come from a process of the program
// they name. Such a command waits for a walk of the processes instead of being refused
// for want of time: one walk serves every command waiting when it began, matching each
// process against all of their programs and sockets at once, so it costs the same for one
// command as for many; a command is served by the first walk that began after it arrived.
// The walk runs on the loop in steps of a few milliseconds, each followed by a turn for
// whatever else is ready; it uses idle time freely and takes a tenth of the time while
// other work waits. After the walk, in the handler that acts: the ports' sockets are looked
// up again (one lookup for the walk), each process found is read again through the folder
// descriptor kept of it, and the program file is opened again. A command that has waited
// too long is refused as busy.
class ProgramRule : public boost::enable_shared_from_this<ProgramRule> {
public:
    typedef WaitingCommand::Clock Clock;
    // Hears a command decided: taken when refusal is empty, else refused for that reason.
    typedef std::function<void(const WaitingCommandPtr& command, const std::string& refusal)>
        Decision;
    // Makes the walk for the targets.
    typedef std::function<std::unique_ptr<ProcessWalk>(std::vector<ProcessWalk::Target> targets)>
        WalkFactory;

    struct Settings {
        Settings();
        // The longest a command waits before it is refused as busy (5 s).
        Clock::duration wait_limit;
        // The longest step of a walk or of the decisions after it (5 ms).
        Clock::duration step;
        // The shortest step while other work waits.
        Clock::duration least_step;
        // The walk: of /proc, by default.
        WalkFactory walk;
    };

    // checks: the lookups of the senders' sockets, shared with the daemon's other commands.
    ProgramRule(boost::asio::io_service& io_service, SenderCheck& checks, const Settings& settings,
                const Decision& decision);
    ~ProgramRule();
    ProgramRule(const ProgramRule&) = delete;
    ProgramRule& operator=(const ProgramRule&) = delete;

    // Takes a command: decided at once when it needs no walk and no earlier command of its
    // sender waits, else when a walk has served it. A re-send of a waiting command is
    // dropped; beyond the bounds of the commands that wait, it is refused as busy.
    void submit(const WaitingCommandPtr& command);
    // Nothing is decided any more.
    void stop();
    // The walks begun so far.
    std::uint64_t walks() const { return walks_; }

private:
    // Where the rule is: waiting for commands that need a walk, walking, waiting for the
    // walk's lookup to fit the budget, or deciding what may be decided.
    enum Phase { IDLE, WALKING, TAKING, DECIDING };

    // Posts the next step of the phase, unless one is posted.
    void post_step();
    void do_step();
    // Begins a walk for what waits for one, else decides what may be decided.
    void begin_walk();
    void walk_on();
    // Takes out what the ended walk may decide, once its lookup fits the budget.
    void take_ready();
    // Decides what was taken out, in steps, then what waited behind it.
    void decide_on();
    // Takes out what the walks ended so far, or no walk, let be decided, and decides it.
    void decide_ready();
    // The reason a command served by the walk is refused, empty when it is taken; verdicts
    // holds those on the ports looked up in this step.
    std::string refusal_of(const WaitingCommand& command,
                           std::vector<std::pair<unsigned short, SenderCheck::Verdict>>& verdicts);
    // Hands the decision on command to the daemon.
    void decide_now(const WaitingCommandPtr& command, const std::string& refusal);
    // The deadline of a step that begins now: shorter while other work waits.
    Clock::time_point step_deadline();
    void arm_expiry();
    void on_expiry(const boost::system::error_code& error);

    boost::asio::io_service& io_service_;
    SenderCheck& checks_;
    Settings settings_;
    Decision decision_;
    WaitingCommands waiting_;
    boost::asio::steady_timer expiry_timer_;
    boost::asio::steady_timer budget_timer_;
    Phase phase_ = IDLE;
    // The walk under way, the commands it serves (in the order of its targets), the walks
    // begun and those ended.
    std::unique_ptr<ProcessWalk> walk_;
    std::vector<WaitingCommandPtr> served_;
    std::uint64_t walks_ = 0;
    std::uint64_t ended_walks_ = 0;
    // The commands taken out to be decided, in order.
    std::deque<WaitingCommandPtr> deciding_;
    // A step is posted; when the last step ended.
    bool stepping_ = false;
    Clock::time_point last_step_end_;
    bool stopped_ = false;
};

} // namespace update
} // namespace orvantis
