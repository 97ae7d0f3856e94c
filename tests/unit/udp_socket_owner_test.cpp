// The sockets bound to a port, asked from the kernel: both families, whatever the address.
#include "util/UdpSocketOwner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <memory>
#include <set>

#include <sys/stat.h>

#include <unistd.h>

using namespace orvantis;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

std::vector<UdpSocketRow> sockets_on(unsigned short port)
{
    std::vector<UdpSocketRow> rows;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::sockets_on_port(
        port,
        [&rows](const UdpSocketRow& row) {
            rows.push_back(row);
            return true;
        },
        error))
        << error;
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
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [port](const UdpSocketRow& row) {
        return row.port == port;
    })) << "only that port";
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

TEST(UdpSocketOwner, TheLookupGivesEachSocketsInodeAndEndsWhenTheVisitorHasEnough)
{
    boost::asio::io_service io_service;
    std::vector<std::unique_ptr<udp::socket>> held;
    held.emplace_back(new udp::socket(io_service, udp::endpoint(make_address("127.0.0.1"), 0)));
    const unsigned short port = held[0]->local_endpoint().port();
    // Each on an address of its own, as many as the loopback has.
    for (unsigned long n = 1; n < 600; ++n)
        held.emplace_back(new udp::socket(
            io_service, udp::endpoint(boost::asio::ip::address_v4(0x7f030000 + n), port)));
    std::set<ino_t> inodes;
    for (const auto& socket : held) {
        struct stat info;
        ASSERT_EQ(::fstat(socket->native_handle(), &info), 0);
        inodes.insert(info.st_ino);
    }

    std::set<ino_t> listed;
    for (const UdpSocketRow& row : sockets_on(port))
        listed.insert(row.inode);
    EXPECT_EQ(listed, inodes);

    // More sockets than one part of the answer holds: the lookup ends within the first.
    int visits = 0;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::sockets_on_port(
        port, [&visits](const UdpSocketRow&) { return ++visits < 3; }, error));
    EXPECT_EQ(visits, 3);
}

TEST(UdpSocketOwner, ARowTellsTheBytesWaitingToBeReadAndWhetherASocketOfIpv6TakesIpv6Alone)
{
    boost::asio::io_service io_service;
    udp::socket quiet(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = quiet.local_endpoint().port();
    const auto row_of = [](unsigned short on, const char* address) {
        for (const UdpSocketRow& row : sockets_on(on))
            if (row.address == make_address(address))
                return row;
        ADD_FAILURE() << "no socket of " << address << " on " << on;
        return UdpSocketRow();
    };
    EXPECT_EQ(row_of(port, "127.0.0.1").receive_queue, 0u);
    udp::socket sender(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const std::string datagram(100, 'x');
    for (int n = 0; n < 3; ++n)
        sender.send_to(boost::asio::buffer(datagram), quiet.local_endpoint());
    // The queue counts the datagrams' buffers, their bookkeeping included.
    EXPECT_GE(row_of(port, "127.0.0.1").receive_queue, 3 * datagram.size());

    udp::socket dual(io_service, udp::endpoint(udp::v6(), 0));
    const unsigned short dual_port = dual.local_endpoint().port();
    EXPECT_FALSE(row_of(dual_port, "::").v6_only);
    udp::socket alone(io_service, udp::v6());
    alone.set_option(boost::asio::ip::v6_only(true));
    alone.bind(udp::endpoint(udp::v6(), 0));
    EXPECT_TRUE(row_of(alone.local_endpoint().port(), "::").v6_only);
    EXPECT_FALSE(row_of(port, "127.0.0.1").v6_only);
}
