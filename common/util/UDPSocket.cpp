/*
 * Closes and cancels a UDP socket that may have other holders, and answers peer queries by
 * throwing.
 */
#include "util/UDPSocket.hpp"

#include <stdexcept>

namespace orvantis {

// The socket closes for every holder, but closed_ is set in this wrapper alone.
void UDPSocket::close(bool force) { close_layer(*socket_, force, "socket_.close() failed,info:"); }

void UDPSocket::close(boost::system::error_code& error) { close_layer(*socket_, error); }

boost::system::error_code UDPSocket::cancel()
{
    // Also ends operations that other holders started.
    socket_->cancel();
    return boost::system::error_code();
}

std::string UDPSocket::client_ip() const
{
    throw std::runtime_error("UDPSocket can NOT get client IP this way!");
}

boost::asio::ip::address UDPSocket::remote_address() const
{
    throw std::runtime_error("UDPSocket can NOT get remote_address this way!");
}

} // namespace orvantis
