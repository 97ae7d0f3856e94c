/*
 * Finds the sockets that get a datagram sent over loopback from the daemon's port to a given port.
 * The kernel is first asked which socket it would pick, then for the others bound to that socket's
 * address and port, which are filtered by the same rule on peer and address. The result is either
 * a complete list or an empty one with the cause flagged, and a separate test turns anything but
 * exactly one socket into a reason for the log.
 */
#include "instance/ReceivingSocket.hpp"

#include <boost/asio/ip/address_v6.hpp>

namespace orvantis {
namespace update {

namespace {

const boost::asio::ip::address_v4 PROBED_ADDRESS = boost::asio::ip::address_v4::loopback();

// The IPv4 address of a socket's address, mapped ones included; false for IPv6 proper.
bool as_ipv4(const boost::asio::ip::address& address, boost::asio::ip::address_v4& v4)
{
    if (address.is_v4()) {
        v4 = address.to_v4();
        return true;
    }
    if (address.to_v6().is_v4_mapped()) {
        v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
        return true;
    }
    return false;
}

} // namespace

bool ReceivingSocket::receives(const UdpSocketRow& row, unsigned short own_port)
{
    if (!SenderCheck::may_vouch(row, own_port))
        return false; // it takes datagrams from its peer alone
    boost::asio::ip::address_v4 v4;
    if (as_ipv4(row.address, v4))
        return v4 == PROBED_ADDRESS || v4.is_unspecified();
    // Of IPv6 proper: only the wildcard of a dual-stack socket takes IPv4 too.
    return row.address.to_v6().is_unspecified() && !row.v6_only;
}

ReceivingSocket::Found ReceivingSocket::look_up(unsigned short port, unsigned short own_port)
{
    Found found;
    UdpSocketRow taker;
    bool taken = false;
    if (!UdpSocketOwner::socket_receiving(boost::asio::ip::udp::endpoint(PROBED_ADDRESS, own_port),
                                          boost::asio::ip::udp::endpoint(PROBED_ADDRESS, port),
                                          taker, taken, found.error)) {
        found.failed = true;
        return found;
    }
    // No taker is a valid answer, not a failure: the list stays empty with both flags unset.
    if (!taken)
        return found;
    found.sockets.push_back(taker);
    std::size_t read = 0;
    const bool looked = UdpSocketOwner::sockets_bound_to(
        taker.address, port,
        [&](const UdpSocketRow& row) {
            // Counts the rows read, not those kept: row 4096 is still looked at, and row 4097
            // stops the listing.
            if (++read > SHARED_LIMIT) {
                found.crowded = true;
                return false;
            }
            // The taker is already first in the list; without the inode test its own row would
            // make one socket look like two.
            if (row.inode != taker.inode && receives(row, own_port))
                found.sockets.push_back(row);
            return true;
        },
        found.error);
    if (!looked)
        found.failed = true;
    // A partial list could pass for a single socket, so it is dropped whole.
    if (found.failed || found.crowded)
        found.sockets.clear();
    return found;
}

std::string ReceivingSocket::why_not_one(const Found& found)
{
    // Failure and crowding go first because both leave the list empty, which would otherwise read
    // as no socket at all.
    if (found.failed)
        return "its port's sockets could not be read:" + found.error;
    if (found.crowded)
        return "more than " + std::to_string(SHARED_LIMIT) +
               " sockets are bound to the address and port of its socket";
    if (found.sockets.empty())
        return "no socket takes the datagrams of its port";
    if (found.sockets.size() > 1)
        return std::to_string(found.sockets.size()) +
               " sockets take the datagrams of its port (SO_REUSEPORT)";
    return std::string();
}

} // namespace update
} // namespace orvantis
