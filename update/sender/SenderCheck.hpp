#pragma once

#include "util/UdpSocketOwner.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// say) takes no datagrams from the daemon, so it is never a program's. A lookup ends at the
// first socket of another user. A port refused for what its sockets are is remembered a
// moment, whatever the sender's address, until a lookup trusts it; a trust never is, as the
// port may change hands. At most REFUSAL_LIMIT ports are remembered: beyond, the refusal that
// ends first is forgotten first.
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
    // The most ports whose refusal is remembered.
    static const std::size_t REFUSAL_LIMIT = 4096;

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

    // refusal_memory: how long a refused port stays refused without a lookup.
    explicit SenderCheck(Clock::duration refusal_memory);

    // Adds one socket as the kernel lists it to the verdict on a sender on port, where
    // own_port is the daemon's; false once the verdict is known and no further socket can
    // change it.
    static bool judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port,
                      unsigned short own_port);
    // Whether the socket may take datagrams from the daemon, whose port is own_port: one
    // that is not connected, or is connected to the daemon's port on the loopback.
    static bool may_vouch(const UdpSocketRow& row, unsigned short own_port);
    // The verdict on port from the sockets that lookup gives; false with error when the
    // lookup failed.
    static bool look_up(const Lookup& lookup, unsigned short port, unsigned short own_port,
                        Verdict& verdict, std::string& error);
    // The refusal's reason for the log: the stranger's uid, or what else was found.
    static std::string refusal_text(const Verdict& verdict);

    // The refusal of port remembered at now, if any; forgets the refusals that are over.
    const Verdict* remembered(unsigned short port, Clock::time_point now);
    // When the refusal of port remembered at now is over; none when none is remembered.
    std::optional<Clock::time_point> remembered_until(unsigned short port, Clock::time_point now);
    // Remembers the verdict on port, found at now, when it refuses for what the port's
    // sockets are; a verdict that trusts the port forgets its refusal.
    void learn(unsigned short port, const Verdict& verdict, Clock::time_point now);
    // The refusals remembered, in all their parts: by port and in the order they end.
    std::size_t held() const { return refusals_.size() + refusal_order_.size(); }

private:
    // A refusal and when it is over.
    struct Refusal {
        Verdict verdict;
        Clock::time_point until;
    };
    // A refusal's place in the order: when it ends, and its port.
    typedef std::pair<Clock::time_point, unsigned short> Place;

    // Forgets the refusals that are over at now.
    void forget(Clock::time_point now);
    void erase(std::map<unsigned short, Refusal>::iterator refusal);

    Clock::duration refusal_memory_;
    // The remembered refusals, and each of their ports once in the order they end.
    std::map<unsigned short, Refusal> refusals_;
    std::set<Place> refusal_order_;
};

} // namespace update
} // namespace orvantis
