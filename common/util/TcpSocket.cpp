/*
 * Closes, cancels and queries one TCP socket, leaving the close steps to SocketBase's close_layer.
 */
#include "util/TcpSocket.hpp"

namespace orvantis {

void TcpSocket::close(bool force) { close_layer(socket_, force, "socket_.close() failed,info:"); }

void TcpSocket::close(boost::system::error_code& error) { close_layer(socket_, error); }

boost::system::error_code TcpSocket::cancel()
{
    // A failure throws here, so a returned code always means success.
    socket_.cancel();
    return boost::system::error_code();
}

boost::asio::ip::address TcpSocket::remote_address() const
{
    return socket_.remote_endpoint().address();
}

} // namespace orvantis
