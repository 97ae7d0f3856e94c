#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace orvantis {

// Shuts a socket down in both directions and closes it, ignoring every error.
void close_socket(boost::asio::ip::udp::socket& socket);
void close_socket(boost::asio::ip::tcp::socket& socket);

// Shuts down (errors ignored) and closes a socket; the close's error is returned.
template <class Socket> boost::system::error_code shutdown_and_close(Socket& socket)
{
    boost::system::error_code error;
    socket.shutdown(Socket::shutdown_both, error);
    socket.close(error);
    return error;
}

} // namespace orvantis
