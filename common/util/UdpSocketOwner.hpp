#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace orvantis {

// A UDP socket as the kernel lists it: its local address (of IPv6 for a socket of IPv6,
// IPv4-mapped ones included), its local port, its owner, its inode, which names it among a
// process's descriptors, where it is connected to (port 0 when it is not), the bytes of the
// datagrams that wait in it to be read, and for a socket of IPv6 that is not connected
// whether it takes IPv6 alone (a dual-stack one bound to :: takes IPv4 too). When the
// lookup asked for its memory: what its queue takes, the most it may take (its receive
// buffer, past which datagrams are dropped) and the datagrams it has dropped so far.
struct UdpSocketRow {
    boost::asio::ip::address address;
    unsigned short port;
    uid_t uid;
    ino_t inode;
    boost::asio::ip::address remote_address{};
    unsigned short remote_port = 0;
    std::uint32_t receive_queue = 0;
    bool v6_only = false;
    std::uint32_t receive_memory = 0;
    std::uint32_t receive_buffer = 0;
    std::uint32_t drops = 0;

    // Whether the socket is connected to a peer: it then takes datagrams from that peer alone.
    bool connected() const { return remote_port != 0; }
};

// Asks the kernel, over netlink (sock_diag), for UDP sockets: those of IPv4 and of IPv6
// bound to one local port, whatever their local address; those bound to one address and
// port; or the one socket that takes a datagram between two IPv4 endpoints. A dump walks
// the kernel's socket table for its family, and every socket of one port lies in one slot
// of that table, which each further part of the answer walks again from its start: reading
// a port's sockets costs the square of their number, so a caller ends the lookup as soon
// as it knows enough. The kernel leaves out the sockets that a filter refuses before it
// writes the answer, so sockets at other addresses cost it a look each, once.
class UdpSocketOwner {
public:
    // Takes one socket of the answer; false to read no further.
    typedef std::function<bool(const UdpSocketRow& row)> RowVisitor;

    // Gives the sockets bound to port to visit, IPv4's first, until it returns false;
    // false with a reason when the kernel could not be asked or its answer not be read.
    static bool sockets_on_port(unsigned short port, const RowVisitor& visit, std::string& error);
    // Gives the sockets bound to exactly address and port (of IPv6 for an address of
    // IPv6, IPv4-mapped ones included) to visit, until it returns false, connected ones
    // too; false with a reason as above.
    static bool sockets_bound_to(const boost::asio::ip::address& address, unsigned short port,
                                 const RowVisitor& visit, std::string& error);
    // The socket that the kernel would give a datagram arriving on the loopback from
    // sender to receiver, both of IPv4, with its memory: found is false when none would
    // take it. For a port shared by several sockets (SO_REUSEPORT) the kernel picks one of
    // them. False with a reason as above.
    static bool socket_receiving(const boost::asio::ip::udp::endpoint& sender,
                                 const boost::asio::ip::udp::endpoint& receiver, UdpSocketRow& row,
                                 bool& found, std::string& error);
};

} // namespace orvantis
