// The sockets of a port that take the datagrams sent to 127.0.0.1 at that port.
#include "instance/ReceivingSocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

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
    return ReceivingSocket::look_up(&UdpSocketOwner::sockets_on_port, port, DAEMON_PORT);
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
    for (udp::socket* socket : {&first, &second}) {
        const int on = 1;
        ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on),
                  0);
    }
    first.bind(udp::endpoint(make_address("127.0.0.1"), 0));
    second.bind(first.local_endpoint());
    found = found_on(first.local_endpoint().port());
    EXPECT_EQ(found.sockets.size(), 2u);
    EXPECT_EQ(ReceivingSocket::why_not_one(found),
              "2 sockets take the datagrams of its port (SO_REUSEPORT)");
}
