/*
 * Closes, cancels and queries the TCP socket beneath the TLS stream, so closing sends no TLS
 * shutdown message.
 */
#include "util/SslSocket.hpp"

namespace orvantis {

void SslSocket::close(bool force)
{
    close_layer(stream_.lowest_layer(), force, "lowest_layer.close() failed,info:");
}

void SslSocket::close(boost::system::error_code& error) { close_layer(stream_.lowest_layer(), error); }

boost::system::error_code SslSocket::cancel()
{
    // Throws on failure, so the code returned below always means success.
    stream_.lowest_layer().cancel();
    return boost::system::error_code();
}

boost::asio::ip::address SslSocket::remote_address() const
{
    return stream_.lowest_layer().remote_endpoint().address();
}

} // namespace orvantis
