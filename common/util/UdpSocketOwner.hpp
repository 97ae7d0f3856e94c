#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {

// A UDP socket as the kernel lists it: its local address (of IPv6 for a socket of IPv6,
// IPv4-mapped ones included), its local port and its owner.
struct UdpSocketRow {
    boost::asio::ip::address address;
    unsigned short port;
    uid_t uid;
};

// Asks the kernel, over netlink (sock_diag), for the UDP sockets of IPv4 and of IPv6
// bound to one local port, whatever their local address. The kernel walks its socket
// table for each family, so a lookup costs in proportion to the machine's UDP sockets.
class UdpSocketOwner {
public:
    // Adds the sockets bound to port to rows; false with a reason when the kernel could
    // not be asked or its answer not be read.
    static bool sockets_on_port(unsigned short port, std::vector<UdpSocketRow>& rows,
                                std::string& error);
};

} // namespace orvantis
