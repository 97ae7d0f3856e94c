#pragma once

#include "log/LogLimiter.hpp"
#include "util/UdpSocketOwner.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// Whether the sender of a guarded program's command may change what the daemon runs. On
// the loopback a sender chooses the source address of its datagrams, but their port is
// always one of its own sockets: so every UDP socket bound to the sender's port counts,
// whatever its local address, and the sender is trusted only when there is one and each
// belongs to root or to the daemon's user. The owners are looked up once per datagram. A
// refusal is remembered for the sender's address and port a while; a trust never is, as
// the port may change hands. Beyond a number of lookups a second none is made, and the
// sender is refused as one whose socket was not found; the budget is kept over fifths of
// a second, so that a second's lookups, which may take milliseconds each on a machine
// with many sockets, never come in one burst.
class SenderCheck {
public:
    typedef std::chrono::steady_clock Clock;
    // Adds the sockets bound to a port to rows; false with a reason when it cannot.
    typedef std::function<bool(unsigned short port, std::vector<UdpSocketRow>& rows,
                               std::string& error)>
        Lookup;

    // What is known of a sender.
    struct Verdict {
        bool trusted;
        // When refused: the owner of a socket on the port that is neither root nor the
        // daemon's user; none when no socket was found or none was looked for.
        std::optional<uid_t> stranger;
    };

    // refusal_memory: how long a refused sender stays refused without a lookup;
    // lookups_per_second: the most lookups made in any second, a fifth of them (at least
    // one) in any fifth of that second.
    SenderCheck(Clock::duration refusal_memory, std::size_t lookups_per_second, Lookup lookup);

    // The rule, on the sockets that the kernel lists, for a sender on port.
    static Verdict judge(const std::vector<UdpSocketRow>& rows, unsigned short port);

    // The verdict for the sender of a command that came in datagram (the exchange's
    // number of it) at now.
    Verdict check(const boost::asio::ip::udp::endpoint& sender, std::uint64_t datagram,
                  Clock::time_point now);

private:
    // The remembered refusal of sender, if any; forgets the refusals that are over.
    const Verdict* remembered(const boost::asio::ip::udp::endpoint& sender,
                              Clock::time_point now);
    // Whether a lookup may be made at now; counts it when it may.
    bool take_lookup(Clock::time_point now);
    // Looks the owners of sender's port up and remembers a refusal.
    Verdict look_up(const boost::asio::ip::udp::endpoint& sender, Clock::time_point now);

    // A refusal and when it is over.
    struct Refusal {
        Verdict verdict;
        Clock::time_point until;
    };

    Clock::duration refusal_memory_;
    Lookup lookup_;
    // The remembered refusals, and their senders in the order they end.
    std::map<boost::asio::ip::udp::endpoint, Refusal> refusals_;
    std::deque<boost::asio::ip::udp::endpoint> refusal_order_;
    // The times of the latest lookups, as many as may be made in budget_window_, the
    // oldest at next_lookup_.
    std::vector<Clock::time_point> lookups_;
    Clock::duration budget_window_;
    std::size_t next_lookup_;
    std::size_t lookups_made_;
    // The verdict for the datagram numbered checked_datagram_ (0: none yet).
    std::uint64_t checked_datagram_;
    Verdict checked_;
    // A failing lookup may fail for every command.
    LogLimiter failure_log_;
};

} // namespace update
} // namespace orvantis
