#pragma once

#include "sender/SenderCheck.hpp"
#include "util/UdpSocketOwner.hpp"

#include <string>
#include <vector>

namespace orvantis {
namespace update {

// The sockets of a port that take the datagrams the daemon sends to a guarded program, at
// 127.0.0.1 and that port: those bound to 127.0.0.1, 0.0.0.0, :: (dual-stack) or
// ::ffff:127.0.0.1 and not connected elsewhere (one connected to the daemon's own port on
// the loopback takes them too). Other sockets on the port, bound to another address beside
// it (another user's, say), never take them.
class ReceivingSocket {
public:
    // What one lookup of a port found.
    struct Found {
        // The sockets that take the port's datagrams, in the order the kernel gave them.
        std::vector<UdpSocketRow> sockets;
        // The port has more than SenderCheck::PORT_SOCKET_LIMIT sockets: not read further.
        bool crowded = false;
        // The kernel could not be asked, or its answer not be read; why.
        bool failed = false;
        std::string error;
    };

    // Whether the socket takes the datagrams sent to 127.0.0.1 at its port; own_port is the
    // daemon's.
    static bool receives(const UdpSocketRow& row, unsigned short own_port);
    // The sockets of port that take its datagrams, from the sockets that lookup gives.
    static Found look_up(const SenderCheck::Lookup& lookup, unsigned short port,
                         unsigned short own_port);
    // Why nothing can be said of one socket that takes the port's datagrams, for the log;
    // empty when found names exactly one.
    static std::string why_not_one(const Found& found);
};

} // namespace update
} // namespace orvantis
