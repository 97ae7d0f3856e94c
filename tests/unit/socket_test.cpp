/*
 * Closes real sockets through the helper and the TCP and UDP wrappers, with no peer and no handler
 * run. The tests ask whether a repeated close passes quietly, whether a wrapper without a peer
 * throws when asked for its address, and whether a shared socket outlives its wrapper.
 */
#include "util/SocketUtil.hpp"
#include "util/TcpSocket.hpp"
#include "util/UDPSocket.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using boost::asio::ip::udp;

TEST(Socket, CloseSocketClosesOpenSocketsAndIgnoresClosedOnes)
{
    boost::asio::io_service io_service;
    udp::socket never_opened(io_service);
    orvantis::close_socket(never_opened);
    EXPECT_FALSE(never_opened.is_open());

    // Port 0 lets the system pick a free port, so the test needs no fixed one.
    udp::socket open(io_service, udp::endpoint(udp::v4(), 0));
    orvantis::close_socket(open);
    EXPECT_FALSE(open.is_open());
}

TEST(Socket, WrapperClosesOnceUnlessForced)
{
    boost::asio::io_service io_service;
    orvantis::TcpSocket tcp(io_service);
    tcp.socket().open(boost::asio::ip::tcp::v4());
    EXPECT_TRUE(tcp.is_open());
    boost::system::error_code error;
    tcp.close(error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(tcp.is_open());
    tcp.close(false);
    tcp.close(true); // finds the socket closed already and reports nothing
    EXPECT_FALSE(tcp.is_ssl());
    EXPECT_THROW(tcp.remote_address(), boost::system::system_error);
}

TEST(Socket, UdpWrapperHasNoRemotePeerAndLeavesTheSharedSocketOpen)
{
    boost::asio::io_service io_service;
    boost::shared_ptr<udp::socket> shared =
        boost::make_shared<udp::socket>(io_service, udp::endpoint(udp::v4(), 0));
    {
        // The inner scope destroys the wrapper before the shared socket is checked.
        orvantis::UDPSocket wrapper(shared);
        EXPECT_TRUE(wrapper.is_udp());
        EXPECT_THROW(wrapper.client_ip(), std::runtime_error);
        EXPECT_THROW(wrapper.remote_address(), std::runtime_error);
    }
    EXPECT_TRUE(shared->is_open());
}
