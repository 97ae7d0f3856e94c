// The sockets bound to a port, asked from the kernel: both families, whatever the address.
#include "util/UdpSocketOwner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include <unistd.h>

using namespace orvantis;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

std::vector<UdpSocketRow> sockets_on(unsigned short port)
{
    std::vector<UdpSocketRow> rows;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::sockets_on_port(port, rows, error)) << error;
    return rows;
}

bool lists(const std::vector<UdpSocketRow>& rows, const char* address, unsigned short port)
{
    return std::any_of(rows.begin(), rows.end(), [&](const UdpSocketRow& row) {
        return row.address == make_address(address) && row.port == port && row.uid == ::geteuid();
    });
}

} // namespace

TEST(UdpSocketOwner, TheSocketsOfBothFamiliesOnThePortAreListedWhateverTheirAddress)
{
    boost::asio::io_service io_service;
    udp::socket first(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = first.local_endpoint().port();
    udp::socket second(io_service, udp::endpoint(make_address("127.0.0.2"), port));
    udp::socket dual(io_service, udp::endpoint(udp::v6(), 0));
    const unsigned short dual_port = dual.local_endpoint().port();
    udp::socket mapped(io_service, udp::v6());
    mapped.bind(udp::endpoint(make_address("::ffff:127.0.0.1"), 0));
    const unsigned short mapped_port = mapped.local_endpoint().port();

    const std::vector<UdpSocketRow> rows = sockets_on(port);
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(),
                            [port](const UdpSocketRow& row) { return row.port == port; }))
        << "only that port";
    EXPECT_TRUE(lists(rows, "127.0.0.1", port));
    EXPECT_TRUE(lists(rows, "127.0.0.2", port));
    EXPECT_TRUE(lists(sockets_on(dual_port), "::", dual_port));
    EXPECT_TRUE(lists(sockets_on(mapped_port), "::ffff:127.0.0.1", mapped_port));

    first.close();
    second.close();
    const std::vector<UdpSocketRow> after = sockets_on(port);
    EXPECT_FALSE(lists(after, "127.0.0.1", port) || lists(after, "127.0.0.2", port))
        << "closed sockets are gone";
}
