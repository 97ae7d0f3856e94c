#pragma once

#include "exchange/PendingExchange.hpp"
#include "model/AutoUpdateItem.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// A guarded program's command that waits to be decided by the program rule, with what it
// came with: its sender and datagram, for its checks, its answer and its log line, and the
// sockets of its sender's port as they were on its arrival.
struct WaitingCommand {
    typedef std::chrono::steady_clock Clock;

    ExchangeCommandPtr command;
    boost::asio::ip::udp::endpoint sender;
    std::uint64_t datagram = 0;
    // A registration's item, read from its data once the port was trusted.
    boost::shared_ptr<AutoUpdateItem> item;
    // The program it names: a registration's "host", else its data.
    std::string program;
    // The sockets of the sender's port that may vouch for it.
    std::vector<ino_t> sockets;
    // Whether a process of the program must be found for it; not for what a local user may
    // do anyway.
    bool needs_walk = true;
    Clock::time_point arrived;
    // The walk that serves it (0 while none has begun since it arrived).
    std::uint64_t walk = 0;
    // Whether the program rule has decided it.
    bool decided = false;
};

typedef std::shared_ptr<WaitingCommand> WaitingCommandPtr;

} // namespace update
} // namespace orvantis
