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
// belongs to root or to the daemon's user. The owners are looked up once per datagram,
// and the lookup ends at the first socket of another user. A port refused for what its
// sockets are is remembered a while, whatever the sender's address; a trust never is, as
// the port may change hands. A program may then be asked to be the one that holds such a
// socket, which is searched for among the processes. Beyond a number of lookups and
// searches a second none is made, and the sender is refused as one whose socket was not
// found; the budget is kept over fifths of a second, so that a second's lookups, which
// may take milliseconds each on a busy machine, never come in one burst. A search walks
// every process, milliseconds on a machine of a thousand, so the searches also have a
// share of the loop's time, which none may start beyond.
class SenderCheck {
public:
    typedef std::chrono::steady_clock Clock;
    // Gives the sockets bound to a port to visit until it wants no more; false with a
    // reason when it cannot.
    typedef std::function<bool(unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                               std::string& error)>
        Lookup;
    // Whether a process of root or of the daemon's user that holds one of the sockets runs
    // the program; false with a reason when none does.
    typedef std::function<bool(const std::string& program, const std::vector<ino_t>& sockets,
                               std::string& reason)>
        ProgramSearch;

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
        // When trusted: the sockets on the port.
        std::vector<ino_t> sockets;
    };

    // refusal_memory: how long a refused port stays refused without a lookup;
    // lookups_per_second: the most lookups and searches made in any second, a fifth of
    // them (at least one) in any fifth of that second.
    SenderCheck(Clock::duration refusal_memory, std::size_t lookups_per_second, Lookup lookup,
                ProgramSearch search);

    // Adds one socket as the kernel lists it to the verdict on a sender on port; false
    // once the verdict is known and no further socket can change it.
    static bool judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port);
    // The refusal's reason for the log: the stranger's uid, or what else was found.
    static std::string refusal_text(const Verdict& verdict);

    // The verdict on the port of the sender of a command that came in datagram (the
    // exchange's number of it) at now.
    Verdict check(const boost::asio::ip::udp::endpoint& sender, std::uint64_t datagram,
                  Clock::time_point now);
    // Whether a process that holds one of the trusted port's sockets runs program, searched
    // for at now; false with a reason when not, or when the budget is spent.
    bool check_program(const Verdict& port, const std::string& program, Clock::time_point now,
                       std::string& reason);

private:
    // The remembered refusal of port, if any; forgets the refusals that are over.
    const Verdict* remembered(unsigned short port, Clock::time_point now);
    // Whether a lookup or search may be made at now; counts it when it may.
    bool take_lookup(Clock::time_point now);
    // Whether the searches have time left at now.
    bool has_search_time(Clock::time_point now);
    // Looks the owners of port's sockets up and remembers a refusal.
    Verdict look_up(unsigned short port, Clock::time_point now);

    // A refusal and when it is over.
    struct Refusal {
        Verdict verdict;
        Clock::time_point until;
    };

    Clock::duration refusal_memory_;
    Lookup lookup_;
    ProgramSearch search_;
    // The remembered refusals, and their ports in the order they end.
    std::map<unsigned short, Refusal> refusals_;
    std::deque<unsigned short> refusal_order_;
    // The times of the latest lookups, as many as may be made in budget_window_, the
    // oldest at next_lookup_.
    std::vector<Clock::time_point> lookups_;
    Clock::duration budget_window_;
    std::size_t next_lookup_;
    std::size_t lookups_made_;
    // The time that searches may still take, and when it was last reckoned.
    Clock::duration search_time_;
    Clock::time_point search_time_at_;
    // The verdict for the datagram numbered checked_datagram_ (0: none yet).
    std::uint64_t checked_datagram_;
    Verdict checked_;
    // A failing lookup may fail for every command.
    LogLimiter failure_log_;
};

} // namespace update
} // namespace orvantis
