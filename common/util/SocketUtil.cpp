/*
 * Both overloads run one template, which leaves a socket that is not open untouched and drops the
 * error shutdown_and_close returns.
 */
#include "util/SocketUtil.hpp"

namespace orvantis {

namespace {

template <class Socket> void close_open_socket(Socket& socket)
{
    if (socket.is_open())
        shutdown_and_close(socket);
}

} // namespace

void close_socket(boost::asio::ip::udp::socket& socket) { close_open_socket(socket); }

void close_socket(boost::asio::ip::tcp::socket& socket) { close_open_socket(socket); }

} // namespace orvantis
