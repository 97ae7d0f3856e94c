#pragma once

#include "exchange/ExchangeCommand.hpp"
#include "log/LogLimiter.hpp"
#include "sender/ProgramRule.hpp"
#include "sender/RecentCommands.hpp"

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orvantis {
namespace update {

// The guarded programs' commands from their arrival to their answer: a copy of a recent one
// gets that one's answer; any other is read for the program rule and waits for it, then is
// refused with a line that says why, or carried out by the steps of the UDP service, and
// answered. A refused command is never remembered: the copies that waited for it are checked
// again as one new command, by their port's next lookup. A refusal is answered at once; a
// registration carried out once the items file holds it, and only while the answers that wait
// for the file have room.
class ProgramCommands : public boost::enable_shared_from_this<ProgramCommands> {
public:
    // The UDP service's steps that carry a command out, and how an answer is sent.
    struct Steps {
        std::function<void(const WaitingCommandPtr&)> reghost;
        std::function<void(const WaitingCommand&)> stop_guard;
        std::function<void(const WaitingCommand&)> remove;
        std::function<void(const ExchangeCommandPtr&, const boost::asio::ip::udp::endpoint&)> send;
    };

    // The lines about listed programs (or from their ports) are charged to listed, those
    // of the other senders to senders.
    ProgramCommands(boost::asio::io_service& io_service, const ProgramRule::Settings& settings,
                    const Steps& steps, const std::shared_ptr<LogBudget>& senders,
                    const std::shared_ptr<LogBudget>& listed);

    // Starts the program rule for the daemon's own port; program_check: Update.program_check.
    void start(unsigned short own_port, bool program_check);
    // Decides, carries out and answers nothing more.
    void stop();
    // A command that changes what the daemon runs, from sender, whose datagram arrived then.
    void take(const ExchangeCommandPtr& command, const boost::asio::ip::udp::endpoint& sender,
              WaitingCommand::Clock::time_point arrived);

    // Turns a command down that the steps found they may not carry out, its line written.
    void turn_down(const WaitingCommandPtr& waiting);
    // Answers a registration carried out with result, once the items file holds what it
    // changed (changed), and its copies that wait with it.
    void answer_registration(const WaitingCommandPtr& waiting, int result, bool changed);
    // Logs a line of kind about the program that waiting names (and pieces), at most a few a
    // second for each, within the budget of the listed programs' lines or of the others'.
    template <class... Pieces>
    void log_about(int level, const char* kind, const WaitingCommand& waiting,
                   const Pieces&... pieces)
    {
        log_.log_about(level, kind, waiting.program, listed_program(waiting), pieces...);
    }

    // Whether port is a listed item's.
    static bool is_listed_port(unsigned short port);
    // The program of the listed item whose port is port (for an item that names none, the
    // port's number); empty when no item has it.
    static std::string program_of_port(unsigned short port);

private:
    // Reads a command whose port is trusted, for the program rule: the program it names,
    // a registration's item, whether a walk must find it; the reason it is refused, or empty.
    std::string prepare(WaitingCommand& waiting);
    // Reads a registration's item; false when it is not one.
    bool read_registration(WaitingCommand& waiting);
    // The program rule's decision on a command.
    void on_rule_decision(const WaitingCommandPtr& waiting, const std::string& refusal);
    // Why a registration of item, which the program rule applies to, may not come from its
    // sender: from another port than the one on which the program answers, or of another
    // kind than the one registered; empty when it may.
    std::string registration_refusal(const WaitingCommand& waiting, const AutoUpdateItem& item);
    // Whether a registration of item, from the port it names (registration_refusal), changes
    // nothing of the listed item but its version, and so nothing that another local user
    // could not change as well.
    bool changes_only_version(const AutoUpdateItem& item);
    // Why a registration that the rule let through may no longer be carried out: what was
    // true when it arrived may have changed while it waited; empty when it may.
    std::string refusal_now(const WaitingCommand& waiting);
    // Carries a command out.
    void act(const WaitingCommandPtr& waiting);
    // Refuses a command: logged, then turned down.
    void refuse(const WaitingCommandPtr& waiting, const std::string& why);
    // Submits a command like refused for the copies that waited for it, by the port's next
    // lookup, as the new first remembered under ticket.
    void check_copies_again(const WaitingCommandPtr& refused, RecentCommands::Ticket ticket);
    void submit_again(const WaitingCommandPtr& again);
    // Sets the timer for the copies to check again that come first.
    void arm_again();
    // Submits the copies whose time has come, for at most a step of the loop.
    void submit_due();
    // Logs why command was refused, at most a few times a second for each program.
    void log_refusal(WaitingCommand& waiting, const std::string& why);
    // Answers command from sender, remembered under ticket, with result.
    void send_answer(const boost::asio::ip::udp::endpoint& sender,
                     const ExchangeCommandPtr& command, RecentCommands::Ticket ticket, int result);
    // Answers a copy of a registration with its first's result.
    void answer_copy(const WaitingCommand& copy, int result);
    // A stop guard or a removal has ended: its copies are dropped from now on.
    void end_silently(const WaitingCommand& waiting);
    // The listed program that the lines about waiting are charged for: the one it names, or
    // the one whose port sent it; empty for neither.
    std::string listed_program(const WaitingCommand& waiting) const;

    boost::asio::io_service& io_service_;
    Steps steps_;
    // The longest the loop is held by the copies checked again at once.
    WaitingCommand::Clock::duration step_;
    boost::shared_ptr<ProgramRule> program_rule_;
    // Update.program_check, read at start.
    bool program_check_ = true;
    bool stopped_ = false;
    RecentCommands recent_;
    // The copies to check again by when their port's refusal is over, one for each first of
    // recent_ that they wait as, and the timer of the first of them.
    std::multimap<WaitingCommand::Clock::time_point, WaitingCommandPtr> again_;
    boost::asio::steady_timer again_timer_;
    // Senders may send commands in any number: their lines are kept to a few a second.
    LogLimiter log_;
};

} // namespace update
} // namespace orvantis
