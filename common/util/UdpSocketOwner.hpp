#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {

// Finds who owns the local UDP socket that a datagram came from, in the kernel's socket
// tables: /proc/net/udp, and /proc/net/udp6 for a socket of IPv6 that sends from an
// IPv4-mapped address. A row may be the sender's when its local port is the sender's
// port and its local address is the sender's address or the any address.
class UdpSocketOwner {
public:
    // The system's tables of IPv4 and of IPv6 UDP sockets.
    static const char* const TABLE_V4;
    static const char* const TABLE_V6;

    // The tables to read; tests give files of their own.
    explicit UdpSocketOwner(const std::string& table_v4 = TABLE_V4,
                            const std::string& table_v6 = TABLE_V6);

    // The uid of every row that may be the socket sending from address and port, in table
    // order: more than one when sockets share the port. Empty when none is found or the
    // tables cannot be read.
    std::vector<uid_t> owners(const boost::asio::ip::address_v4& address,
                              unsigned short port) const;

private:
    // Adds the owners of the matching rows of one table; v6 tells its address form.
    void add_owners(const std::string& table, bool v6, const boost::asio::ip::address_v4& address,
                    unsigned short port, std::vector<uid_t>& owners) const;

    // Paths of the IPv4 and the IPv6 table.
    std::string table_v4_;
    std::string table_v6_;
};

} // namespace orvantis
