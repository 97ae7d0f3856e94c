#pragma once

#include "sender/SenderCheck.hpp"
#include "util/UdpSocketOwner.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// The sockets that take the datagrams the daemon sends to a guarded program, at 127.0.0.1
// and its port: the one that the kernel picks for a datagram from the daemon's port (bound
// to 127.0.0.1, 0.0.0.0, :: dual-stack or ::ffff:127.0.0.1, and not connected elsewhere),
// asked of the kernel by that datagram's addresses, and every other bound beside it to its
// very address and port that is not connected elsewhere (SO_REUSEPORT spreads the datagrams
// over them; SO_REUSEADDR on both lets any user bind there), asked for with a filter that the
// kernel applies. Sockets at other addresses on the port never take them: the kernel skips
// them however many there are, and none is read.
class ReceivingSocket {
public:
    // What one lookup of a port found.
    struct Found {
        // The sockets that take the port's datagrams: the one the kernel picks first, then
        // the others beside it, in the order the kernel gave them.
        std::vector<UdpSocketRow> sockets;
        // More than SHARED_LIMIT sockets are bound to that address and port: not read further.
        bool crowded = false;
        // The kernel could not be asked, or its answer not be read; why.
        bool failed = false;
        std::string error;
    };
    // Looks up the sockets that take the datagrams of a port, where own_port is the daemon's.
    typedef std::function<Found(unsigned short port, unsigned short own_port)> Lookup;

    // The most sockets bound to the address and port of the one that takes the datagrams that
    // a lookup reads: the kernel walks the port's sockets again for every part of its answer.
    static const std::size_t SHARED_LIMIT = 4096;

    // Whether the socket takes the datagrams sent to 127.0.0.1 at its port; own_port is the
    // daemon's.
    static bool receives(const UdpSocketRow& row, unsigned short own_port);
    // The sockets of port that take its datagrams, as the kernel has them now.
    static Found look_up(unsigned short port, unsigned short own_port);
    // Why nothing can be said of one socket that takes the port's datagrams, for the log;
    // empty when found names exactly one.
    static std::string why_not_one(const Found& found);
};

} // namespace update
} // namespace orvantis
