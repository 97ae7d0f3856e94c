#pragma once

#include "sender/WaitingCommand.hpp"

#include <deque>
#include <vector>

namespace orvantis {
namespace update {

// The commands that wait for a walk of the processes, in the order they arrived. A
// datagram may carry 200 frames, so a bound over all would let one port fill it: the
// bounds are per program named (the commands of one sender for it apart) and per port.
// The commands of one sender are decided in the order they arrived, so one that needs no
// walk waits behind its sender's earlier ones.
class WaitingCommands {
public:
    typedef WaitingCommand::Clock Clock;

    // The most senders whose commands wait for one program, and the most commands that
    // wait from one port.
    static const std::size_t PER_PROGRAM = 1;
    static const std::size_t PER_PORT = 4;

    // What became of a command offered.
    enum Admission { ADMITTED, RESENT, PROGRAM_BUSY, PORT_BUSY };

    // Takes command to wait, unless it is a re-send of one that waits (the same sender and
    // exchangeid) or a bound is reached.
    Admission add(const WaitingCommandPtr& command);
    // Whether a command of sender waits.
    bool holds_sender(const boost::asio::ip::udp::endpoint& sender) const;
    // Whether a command waits for a walk to begin.
    bool awaits_walk() const;
    bool empty() const { return commands_.empty(); }
    // When the command that waits longest arrived; only when not empty.
    Clock::time_point oldest_arrival() const { return commands_.front()->arrived; }

    // The commands that need a walk and that no walk serves yet, now served by walk.
    std::vector<WaitingCommandPtr> begin_walk(std::uint64_t walk);
    // Takes out, in arrival order, the commands that may be decided once every walk up to
    // ended has ended: those that need no walk and those served, unless an earlier command
    // of their sender waits still.
    std::vector<WaitingCommandPtr> take_ready(std::uint64_t ended);
    // Takes out the commands that arrived at time or before.
    std::vector<WaitingCommandPtr> take_arrived_by(Clock::time_point time);

private:
    std::deque<WaitingCommandPtr> commands_;
};

} // namespace update
} // namespace orvantis
