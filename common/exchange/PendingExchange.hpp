#pragma once

#include "exchange/ExchangeCommand.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>

namespace orvantis {

typedef boost::shared_ptr<ExchangeCommand> ExchangeCommandPtr;

// Completion of a request: (0, the reply) or (1, the command sent) after the time-out.
typedef boost::function<void(int, const ExchangeCommandPtr&)> ExchangeCallback;

// Whom a request serves: the daemon's own work, or a client of the management port,
// whose requests have a share of the pending table and never displace the daemon's own.
enum class RequestOrigin { own, management };

// One request awaiting its reply.
struct PendingExchange {
    ExchangeCommandPtr command;              // sent, re-sent, and handed back on time-out
    boost::asio::ip::udp::endpoint endpoint; // where it was sent
    ExchangeCallback completion;             // never empty in the table
    // When it was first sent, on the steady clock: re-sends follow it, not "order".
    std::chrono::steady_clock::time_point sent;
    RequestOrigin origin = RequestOrigin::own;
};

} // namespace orvantis
