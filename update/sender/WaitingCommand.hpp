#pragma once

#include "exchange/PendingExchange.hpp"
#include "model/AutoUpdateItem.hpp"
#include "sender/ProcessWalk.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// A guarded program's command that waits to be decided, with what it came with: its sender
// and datagram, for its checks, its answer and its log line. It waits for a lookup of its
// sender's port begun after it arrived; then, when it must come from a process of the
// program it names, for a walk of the processes and a lookup begun after the walk.
struct WaitingCommand {
    typedef std::chrono::steady_clock Clock;

    ExchangeCommandPtr command;
    boost::asio::ip::udp::endpoint sender;
    // Whether the sender's port is a listed item's, when it arrived.
    bool listed = false;
    Clock::time_point arrived;
    // The number under which the recent commands remember it (0: not remembered).
    std::uint64_t remembered = 0;
    // A registration's item, read from its data once the port was trusted.
    boost::shared_ptr<AutoUpdateItem> item;
    // The program it names: a registration's "host", else its data.
    std::string program;
    // The sockets of the sender's port that may vouch for it, as the latest lookup found.
    std::vector<ino_t> sockets;
    // Whether it has been read, once its port was first trusted.
    bool prepared = false;
    // Whether a socket that may vouch must be found on its port (not when the setting lets
    // any socket of root or of the daemon's user command), and a process of the program.
    bool checks_sockets = true;
    bool needs_walk = true;
    // Whether it waits for a lookup of its port begun at lookup_after or later.
    bool awaits_lookup = true;
    Clock::time_point lookup_after;
    // The walk that serves it (0 while none has begun since it needed one), and once that
    // walk has ended, the walk and its target for the command.
    std::uint64_t walk = 0;
    std::shared_ptr<ProcessWalk> walked;
    std::size_t target = 0;
    // When refused for another user's socket on the port: that user.
    std::optional<uid_t> stranger;
    // Whether it has been decided.
    bool decided = false;
};

typedef std::shared_ptr<WaitingCommand> WaitingCommandPtr;

} // namespace update
} // namespace orvantis
