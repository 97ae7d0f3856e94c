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
// whatever its local address, and the port is trusted only when there is one and each
// belongs to root or to the daemon's user. Of those, only a socket that is not connected
// elsewhere may vouch for the sender: one connected to another peer (a name lookup's,
// say) takes no datagrams from the daemon, so it is never a program's. The owners are
// looked up once per datagram, and the lookup ends at the first socket of another user.
// A port refused for what its sockets are is remembered a while, whatever the sender's
// address; a trust never is, as the port may change hands. Beyond a number of lookups a
// second none is made; the budget is kept over fifths of a second, so that a second's
// lookups, which may take milliseconds each on a busy machine, never come in one burst.
class SenderCheck {
public:
    typedef std::chrono::steady_clock Clock;
    // Gives the sockets bound to a port to visit until it wants no more; false with a
    // reason when it cannot.
    typedef std::function<bool(unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                               std::string& error)>
        Lookup;

    // A port with more sockets than this is refused without reading further.
    static const std::size_t PORT_SOCKET_LIMIT = 4096;

    // What is known of a sender's port.
    struct Verdict {
        bool trusted = false;
        // When refused: the owner of a socket on the port that is neither root nor the
        // daemon's user; none when no such socket was seen.
        std::optional<uid_t> stranger;
        // When refused: the port has more than PORT_SOCKET_LIMIT sockets.
        bool crowded = false;
        // When trusted: the sockets on the port that may vouch for the sender, those not
        // connected, or connected to the daemon's own port on the loopback; and how many
        // sockets of root or of the daemon's user were read in all.
        std::vector<ino_t> sockets;
        std::size_t trusted_sockets = 0;
    };

    // refusal_memory: how long a refused port stays refused without a lookup;
    // lookups_per_second: the most lookups made in any second, a fifth of them (at least
    // one) in any fifth of that second.
    SenderCheck(Clock::duration refusal_memory, std::size_t lookups_per_second, Lookup lookup);

    // Adds one socket as the kernel lists it to the verdict on a sender on port, where
    // own_port is the daemon's; false once the verdict is known and no further socket can
    // change it.
    static bool judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port,
                      unsigned short own_port);
    // The refusal's reason for the log: the stranger's uid, or what else was found.
    static std::string refusal_text(const Verdict& verdict);

    // The daemon's own port, which a program's socket may be connected to.
    void set_own_port(unsigned short port) { own_port_ = port; }
    // The verdict on the port of the sender of a command that came in datagram (the
    // exchange's number of it) at now; a lookup beyond the budget is not made, and the
    // sender is refused as not found.
    Verdict check(const boost::asio::ip::udp::endpoint& sender, std::uint64_t datagram,
                  Clock::time_point now);
    // Whether a lookup may be made at now; counts it when it may.
    bool take_lookup(Clock::time_point now);
    // Looks the owners of port's sockets up at now, outside the budget (which the caller
    // took), and remembers a refusal.
    Verdict look_up(unsigned short port, Clock::time_point now);

private:
    // The remembered refusal of port, if any; forgets the refusals that are over.
    const Verdict* remembered(unsigned short port, Clock::time_point now);

    // A refusal and when it is over.
    struct Refusal {
        Verdict verdict;
        Clock::time_point until;
    };

    Clock::duration refusal_memory_;
    Lookup lookup_;
    unsigned short own_port_;
    // The remembered refusals, and their ports in the order they end.
    std::map<unsigned short, Refusal> refusals_;
    std::deque<unsigned short> refusal_order_;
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
