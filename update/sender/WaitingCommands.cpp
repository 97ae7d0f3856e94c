#include "sender/WaitingCommands.hpp"

#include <algorithm>
#include <set>

namespace orvantis {
namespace update {

namespace {

bool is_resend(const WaitingCommand& waiting, const WaitingCommand& offered)
{
    return waiting.sender == offered.sender && waiting.command->has_exchangeid() &&
           offered.command->has_exchangeid() &&
           waiting.command->exchangeid() == offered.command->exchangeid();
}

} // namespace

WaitingCommands::Admission WaitingCommands::add(const WaitingCommandPtr& command)
{
    std::size_t of_program = 0, of_port = 0;
    for (const WaitingCommandPtr& waiting : commands_) {
        if (is_resend(*waiting, *command))
            return RESENT;
        // A sender's own commands for a program wait in turn, within the bound of its port.
        of_program += waiting->program == command->program && waiting->sender != command->sender;
        of_port += waiting->sender.port() == command->sender.port() ? 1 : 0;
    }
    if (of_program >= PER_PROGRAM)
        return PROGRAM_BUSY;
    if (of_port >= PER_PORT)
        return PORT_BUSY;
    commands_.push_back(command);
    return ADMITTED;
}

bool WaitingCommands::holds_sender(const boost::asio::ip::udp::endpoint& sender) const
{
    return std::any_of(
        commands_.begin(), commands_.end(),
        [&sender](const WaitingCommandPtr& waiting) { return waiting->sender == sender; });
}

bool WaitingCommands::awaits_walk() const
{
    return std::any_of(commands_.begin(), commands_.end(), [](const WaitingCommandPtr& waiting) {
        return waiting->needs_walk && waiting->walk == 0;
    });
}

std::vector<WaitingCommandPtr> WaitingCommands::begin_walk(std::uint64_t walk)
{
    std::vector<WaitingCommandPtr> served;
    for (const WaitingCommandPtr& waiting : commands_)
        if (waiting->needs_walk && waiting->walk == 0) {
            waiting->walk = walk;
            served.push_back(waiting);
        }
    return served;
}

std::vector<WaitingCommandPtr> WaitingCommands::take_ready(std::uint64_t ended)
{
    std::vector<WaitingCommandPtr> ready;
    std::set<boost::asio::ip::udp::endpoint> blocked;
    std::deque<WaitingCommandPtr> kept;
    for (const WaitingCommandPtr& waiting : commands_) {
        const bool served = waiting->walk != 0 && waiting->walk <= ended;
        if (!blocked.count(waiting->sender) && (!waiting->needs_walk || served)) {
            ready.push_back(waiting);
            continue;
        }
        blocked.insert(waiting->sender);
        kept.push_back(waiting);
    }
    commands_.swap(kept);
    return ready;
}

std::vector<WaitingCommandPtr> WaitingCommands::take_arrived_by(Clock::time_point time)
{
    std::vector<WaitingCommandPtr> old;
    while (!commands_.empty() && commands_.front()->arrived <= time) {
        old.push_back(commands_.front());
        commands_.pop_front();
    }
    return old;
}

} // namespace update
} // namespace orvantis
