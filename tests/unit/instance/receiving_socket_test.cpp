// The sockets of a port that take the datagrams sent to 127.0.0.1 at that port.
#include "instance/ReceivingSocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

#include <sys/socket.h>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

const unsigned short DAEMON_PORT = 9139;

UdpSocketRow row(const char* address, bool v6_only = false, const char* remote = "0.0.0.0",
                 unsigned short remote_port = 0)
{
    UdpSocketRow socket;
    socket.address = make_address(address);
    socket.port = 40000;
    socket.uid = 0;
    socket.inode = 1;
    socket.v6_only = v6_only;
    socket.remote_address = make_address(remote);
    socket.remote_port = remote_port;
    return socket;
}

ReceivingSocket::Found found_on(unsigned short port)
{
    return ReceivingSocket::look_up(port, DAEMON_PORT);
}

// A socket of IPv4 or IPv6 as the address says, with the flag set (0: none), bound there.
std::unique_ptr<udp::socket> bound(boost::asio::io_service& io_service, const char* address,
                                   unsigned short port, int flag = 0, bool v6_only = false)
{
    const boost::asio::ip::address local = make_address(address);
    std::unique_ptr<udp::socket> socket(
        new udp::socket(io_service, local.is_v4() ? udp::v4() : udp::v6()));
    // Set explicitly, since the default is a setting of the system, and before bind, after which
    // Linux refuses to change it.
    if (local.is_v6())
        socket->set_option(boost::asio::ip::v6_only(v6_only));
    const int on = 1;
    // A reuse option has to be on the socket before bind, because that is when the kernel decides
    // whether the address may be shared.
    if (flag != 0) {
        EXPECT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, flag, &on, sizeof on), 0);
    }
    socket->bind(udp::endpoint(local, port));
    return socket;
}

} // namespace

TEST(ReceivingSocket, OnlyASocketThatTakesTheDatagramsTo127001OfItsPortReceives)
{
    struct Case {
        const char* name;
        UdpSocketRow socket;
        bool receives;
    };
    const Case cases[] = {
        {"127.0.0.1", row("127.0.0.1"), true},
        {"0.0.0.0", row("0.0.0.0"), true},
        {":: dual-stack", row("::"), true},
        {"::ffff:127.0.0.1", row("::ffff:127.0.0.1"), true},
        {"::ffff:0.0.0.0", row("::ffff:0.0.0.0"), true},
        {":: of IPv6 alone", row("::", true), false},
        {"::1", row("::1"), false},
        {"127.0.0.2 beside it", row("127.0.0.2"), false},
        {"another address", row("192.0.2.1"), false},
        {"connected elsewhere", row("127.0.0.1", false, "127.0.0.1", 53), false},
        {"connected to the daemon", row("127.0.0.1", false, "127.0.0.1", DAEMON_PORT), true},
        {"connected to the daemon's port elsewhere",
         row("0.0.0.0", false, "192.0.2.1", DAEMON_PORT), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReceivingSocket::receives(c.socket, DAEMON_PORT), c.receives) << c.name;
}

TEST(ReceivingSocket, ALookupFindsTheOneSocketOfThePortOrSaysWhyNotOne)
{
    boost::asio::io_service io_service;
    udp::socket program(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = program.local_endpoint().port();
    // The same port at another loopback address needs no reuse option, as the two addresses do not
    // overlap.
    udp::socket beside(io_service, udp::endpoint(make_address("127.0.0.2"), port));
    ReceivingSocket::Found found = found_on(port);
    ASSERT_EQ(found.sockets.size(), 1u) << "the socket beside the port takes none of them";
    EXPECT_EQ(found.sockets[0].address, make_address("127.0.0.1"));
    EXPECT_EQ(ReceivingSocket::why_not_one(found), "");

    program.close();
    EXPECT_EQ(ReceivingSocket::why_not_one(found_on(port)),
              "no socket takes the datagrams of its port");

    // Two sockets that share the port: the kernel picks one for each datagram.
    udp::socket first(io_service, udp::v4());
    udp::socket second(io_service, udp::v4());
    // Both sockets need the option before their bind; with it on one alone the second bind would
    // fail.
    for (udp::socket* socket : {&first, &second}) {
        const int on = 1;
        ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on),
                  0);
    }
    first.bind(udp::endpoint(make_address("127.0.0.1"), 0));
    // Binds to the port the kernel chose for the first, which is known only after the first bind.
    second.bind(first.local_endpoint());
    found = found_on(first.local_endpoint().port());
    EXPECT_EQ(found.sockets.size(), 2u);
    EXPECT_EQ(ReceivingSocket::why_not_one(found),
              "2 sockets take the datagrams of its port (SO_REUSEPORT)");
}

TEST(ReceivingSocket, OnlyTheSocketsAtTheAddressAndPortOfTheOneTheKernelPicksCount)
{
    boost::asio::io_service io_service;
    struct Case {
        const char* name;
        const char* program; // the address of the program's socket
        int flag;            // set on every socket of the case
        std::vector<const char*> beside;
        std::size_t taking;
    };
    const Case cases[] = {
        {"dual stack", "::", SO_REUSEADDR, {"127.0.0.2"}, 1},
        {"mapped", "::ffff:127.0.0.1", 0, {"127.0.0.2", "::ffff:127.0.0.3"}, 1},
        {"IPv6 alone beside 127.0.0.1", "127.0.0.1", 0, {"::6"}, 1},
        {"0.0.0.0 beside 127.0.0.1, which takes them", "127.0.0.1", SO_REUSEADDR, {"0.0.0.0"}, 1},
        {"SO_REUSEADDR at the same address", "127.0.0.1", SO_REUSEADDR, {"127.0.0.1"}, 2},
        {"SO_REUSEPORT at 0.0.0.0", "0.0.0.0", SO_REUSEPORT, {"0.0.0.0", "0.0.0.0"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = bound(io_service, c.program, 0, c.flag);
        const unsigned short port = program->local_endpoint().port();
        // Keeps the extra sockets open until the lookup is done; they close at the end of each
        // case.
        std::vector<std::unique_ptr<udp::socket>> others;
        for (const char* address : c.beside) {
            // "::6" stands for :: of IPv6 alone.
            const bool v6_alone = std::string(address) == "::6";
            others.push_back(bound(io_service, v6_alone ? "::" : address, port, c.flag, v6_alone));
        }
        const ReceivingSocket::Found found = found_on(port);
        // Stops before the first element is read if the count is wrong.
        ASSERT_EQ(found.sockets.size(), c.taking) << c.name;
        EXPECT_EQ(found.sockets[0].address, make_address(c.program)) << c.name;
    }

    // Another socket at the address, connected elsewhere, takes none of them; hundreds at
    // other addresses on the port are never read.
    const auto program = bound(io_service, "127.0.0.1", 0, SO_REUSEPORT);
    const unsigned short port = program->local_endpoint().port();
    const auto connected = bound(io_service, "127.0.0.1", port, SO_REUSEPORT);
    // Connecting a UDP socket sends nothing; it fixes the peer. Port 53 is not the daemon's, so
    // this socket drops out although it shares address and port with the program's.
    connected->connect(udp::endpoint(make_address("127.0.0.1"), 53));
    std::vector<std::unique_ptr<udp::socket>> crowd;
    for (unsigned long n = 2; n < 1000; ++n)
        crowd.emplace_back(new udp::socket(
            io_service, udp::endpoint(boost::asio::ip::address_v4(0x7f000000 + n), port)));
    const ReceivingSocket::Found found = found_on(port);
    EXPECT_EQ(ReceivingSocket::why_not_one(found), "");
    ASSERT_EQ(found.sockets.size(), 1u);
    EXPECT_EQ(found.sockets[0].address, make_address("127.0.0.1"));
}
