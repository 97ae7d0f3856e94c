/*
 * Keeps the commands that wait to be decided, listed by port in order of arrival, and tells which
 * of them a lookup or a walk can serve. Their progress is read from the shared WaitingCommand
 * objects at each call, so a change made there counts at once. lookup_wanted and awaiting_lookup
 * match a port with a lookup, awaits_walk and begin_walk match commands with a walk. Decided
 * commands are passed over but stay listed until remove_decided is called for their port.
 */
#include "sender/WaitingCommands.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

bool waits_for_walk(const WaitingCommand& command)
{
    return !command.decided && command.prepared && command.needs_walk && !command.walked;
}

// Also true after the walk has ended, while the command waits for the lookup that follows it; a
// command leaves this state only by being decided.
bool needs_walk_or_its_lookup(const WaitingCommand& command)
{
    return waits_for_walk(command) || (!command.decided && command.walked);
}

} // namespace

const WaitingCommands::PortCommands* WaitingCommands::of_port(unsigned short port) const
{
    const auto found = ports_.find(port);
    return found == ports_.end() ? nullptr : &found->second;
}

WaitingCommands::Admission WaitingCommands::add(const WaitingCommandPtr& command)
{
    // Only unlisted commands meet the overall limit, so a flood of them cannot keep a listed
    // item's command out.
    if (!command->listed && unlisted_ >= UNLISTED_LIMIT)
        return ALL_BUSY;
    PortCommands& commands = ports_[command->sender.port()];
    // Read or not: one behind an earlier command of its sender waits for a lookup too.
    const std::size_t awaiting_lookup =
        std::count_if(commands.begin(), commands.end(), [](const WaitingCommandPtr& c) {
            // Commands at the walk stage are left out, as may_wait_for_walk counts those: the two
            // limits do not take each other's room.
            return !c->decided && !needs_walk_or_its_lookup(*c);
        });
    if (awaiting_lookup >= LOOKUP_PER_PORT)
        return PORT_BUSY;
    commands.push_back(command);
    // remove_decided subtracts by the same flag, so listed must not change while the command is
    // held, or the count drifts.
    unlisted_ += command->listed ? 0 : 1;
    return ADMITTED;
}

bool WaitingCommands::may_wait_for_walk(const WaitingCommand& command) const
{
    const PortCommands* commands = of_port(command.sender.port());
    if (!commands)
        return true;
    const std::size_t walking =
        std::count_if(commands->begin(), commands->end(), [&](const WaitingCommandPtr& c) {
            // The command itself is not counted, so the answer is the same whether or not it has
            // already reached the walk stage.
            return c.get() != &command && needs_walk_or_its_lookup(*c);
        });
    return walking < WALK_PER_PORT;
}

// Whether an earlier undecided command has the same address and port. The search ends at the
// command itself, so later ones do not hold it back, and neither do those from another address on
// the same port.
bool WaitingCommands::behind(const WaitingCommand& command) const
{
    const PortCommands* commands = of_port(command.sender.port());
    if (!commands)
        return false;
    for (const WaitingCommandPtr& waiting : *commands) {
        if (waiting.get() == &command)
            return false;
        if (!waiting->decided && waiting->sender == command.sender)
            return true;
    }
    return false;
}

// Serves commands behind another of their sender too, if the lookup began late enough: one with
// lookup_after at 8 s is left out of a lookup begun at 7 s, but taken by one begun at 8 s.
std::vector<WaitingCommandPtr> WaitingCommands::awaiting_lookup(unsigned short port,
                                                                Clock::time_point begun) const
{
    std::vector<WaitingCommandPtr> found;
    if (const PortCommands* commands = of_port(port))
        for (const WaitingCommandPtr& waiting : *commands)
            if (!waiting->decided && waiting->awaits_lookup && waiting->lookup_after <= begun)
                found.push_back(waiting);
    return found;
}

// Gives the latest lookup_after among the first undecided commands of each sender, so that one
// lookup serves them all: with senders waiting from 5 s and 8 s the answer is 8 s. None when no
// such command awaits a lookup.
std::optional<WaitingCommands::Clock::time_point>
WaitingCommands::lookup_wanted(unsigned short port, bool& listed) const
{
    listed = false;
    std::optional<Clock::time_point> wanted;
    const PortCommands* commands = of_port(port);
    if (!commands)
        return wanted;
    // A command behind another of its sender waits for that one first.
    std::vector<boost::asio::ip::udp::endpoint> waiting_senders;
    for (const WaitingCommandPtr& waiting : *commands) {
        if (waiting->decided)
            continue;
        const bool is_behind = std::find(waiting_senders.begin(), waiting_senders.end(),
                                         waiting->sender) != waiting_senders.end();
        // Noted even when this command awaits no lookup, for instance during its walk, so that
        // those behind it still count as behind.
        if (!is_behind)
            waiting_senders.push_back(waiting->sender);
        if (is_behind || !waiting->awaits_lookup)
            continue;
        if (!wanted || *wanted < waiting->lookup_after)
            wanted = waiting->lookup_after;
        listed = listed || waiting->listed;
    }
    return wanted;
}

bool WaitingCommands::awaits_walk() const
{
    for (const auto& entry : ports_)
        for (const WaitingCommandPtr& waiting : entry.second)
            if (waits_for_walk(*waiting) && waiting->walk == 0)
                return true;
    return false;
}

// walk must not be 0, which marks a command without a walk. A command that comes to need one while
// a walk is under way keeps 0 and is left for the next, as the current one may have passed its
// process already.
std::vector<WaitingCommandPtr> WaitingCommands::begin_walk(std::uint64_t walk)
{
    std::vector<WaitingCommandPtr> served;
    for (const auto& entry : ports_)
        for (const WaitingCommandPtr& waiting : entry.second)
            if (waits_for_walk(*waiting) && waiting->walk == 0) {
                waiting->walk = walk;
                served.push_back(waiting);
            }
    return served;
}

void WaitingCommands::remove_decided(unsigned short port)
{
    const auto found = ports_.find(port);
    if (found == ports_.end())
        return;
    PortCommands& commands = found->second;
    // Counted before the removal, because remove_if leaves unspecified pointers at the end of the
    // list.
    for (const WaitingCommandPtr& waiting : commands)
        if (waiting->decided && !waiting->listed)
            --unlisted_;
    commands.erase(std::remove_if(commands.begin(), commands.end(),
                                  [](const WaitingCommandPtr& c) { return c->decided; }),
                   commands.end());
    // Ends the port's list, so pointers got from of_port must not be kept across this call.
    if (commands.empty())
        ports_.erase(found);
}

// The result goes port by port, so it is not sorted by arrival overall.
std::vector<WaitingCommandPtr> WaitingCommands::arrived_by(Clock::time_point time) const
{
    std::vector<WaitingCommandPtr> old;
    for (const auto& entry : ports_)
        for (const WaitingCommandPtr& waiting : entry.second)
            if (!waiting->decided && waiting->arrived <= time)
                old.push_back(waiting);
    return old;
}

// Each port's list counts as one besides its commands: two ports with 3 and 1 commands give 6, and
// nothing held gives 0.
std::size_t WaitingCommands::held() const
{
    std::size_t held = ports_.size();
    for (const auto& entry : ports_)
        held += entry.second.size();
    return held;
}

WaitingCommands::Clock::time_point WaitingCommands::oldest_arrival() const
{
    // Stays at the maximum when nothing is undecided, so a caller can compare it with a deadline
    // without a special case.
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& entry : ports_)
        for (const WaitingCommandPtr& waiting : entry.second)
            if (!waiting->decided) {
                oldest = std::min(oldest, waiting->arrived);
                break; // a port's commands are in arrival order
            }
    return oldest;
}

} // namespace update
} // namespace orvantis
