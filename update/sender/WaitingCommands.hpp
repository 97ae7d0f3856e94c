#pragma once

#include "sender/WaitingCommand.hpp"

#include <map>
#include <optional>
#include <vector>

namespace orvantis {
namespace update {

// The commands that wait to be decided, by port, each port's in the order they arrived. The
// port is the sender, so the bounds are per port: the frames of a datagram (at most 200) may
// wait together for the port's lookup, read or behind an earlier command of their sender, and
// four commands of a port may wait for a walk. A bound over all keeps memory bounded; only the
// ports that are not a listed item's reach it, so that a program's own port never waits behind
// other ports' commands, nor is refused because of them. No command is refused because of
// what waits for the same program: one walk serves them all.
class WaitingCommands {
public:
    typedef WaitingCommand::Clock Clock;

    // The most commands of one port that wait for a lookup (but for those a walk served), and
    // that wait for a walk or for the lookup after it; the most commands that wait from ports
    // that are not a listed item's.
    static const std::size_t LOOKUP_PER_PORT = 200;
    static const std::size_t WALK_PER_PORT = 4;
    static const std::size_t UNLISTED_LIMIT = 1024;

    // What became of a command offered.
    enum Admission { ADMITTED, PORT_BUSY, ALL_BUSY };

    // Takes command to wait for its first lookup, unless a bound is reached.
    Admission add(const WaitingCommandPtr& command);
    // Whether command, just read, may wait for a walk within the bound of its port.
    bool may_wait_for_walk(const WaitingCommand& command) const;
    // Whether an earlier command of command's sender waits still: its commands are carried
    // out in the order they arrived.
    bool behind(const WaitingCommand& command) const;
    // The commands of port that a lookup begun at begun may serve, in arrival order.
    std::vector<WaitingCommandPtr> awaiting_lookup(unsigned short port,
                                                   Clock::time_point begun) const;
    // The time from which a lookup of port serves every command of the port that waits for
    // one and is not behind another of its sender; none when no such command waits. listed:
    // whether one of them came while the port was a listed item's.
    std::optional<Clock::time_point> lookup_wanted(unsigned short port, bool& listed) const;
    // Whether a command waits for a walk to begin.
    bool awaits_walk() const;
    // The commands that wait for a walk that has not begun, now served by walk.
    std::vector<WaitingCommandPtr> begin_walk(std::uint64_t walk);
    // Takes out the commands of port that have been decided.
    void remove_decided(unsigned short port);
    // The commands that arrived at time or before and are not decided.
    std::vector<WaitingCommandPtr> arrived_by(Clock::time_point time) const;
    bool empty() const { return ports_.empty(); }
    // The commands that wait and their ports, in all.
    std::size_t held() const;
    // When the command that waits longest arrived; only when not empty.
    Clock::time_point oldest_arrival() const;

private:
    typedef std::vector<WaitingCommandPtr> PortCommands;

    const PortCommands* of_port(unsigned short port) const;

    std::map<unsigned short, PortCommands> ports_;
    // How many commands wait from ports that are not a listed item's.
    std::size_t unlisted_ = 0;
};

} // namespace update
} // namespace orvantis
