/*
 * Owns a TLS stream and lets it be used like the family's other sockets. Connecting and the
 * handshake are left to the user of stream(), while closing goes through the wrapper, whose
 * closed_ flag makes later unforced closes do nothing.
 */
#pragma once

#include "util/SocketBase.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace orvantis {

// A TLS stream over TCP behind the family's socket interface.
class SslSocket : public SocketBase {
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_type;

    SslSocket(boost::asio::io_service& io_service, boost::asio::ssl::context& context)
        : stream_(io_service, context)
    {
    }
    // Ends a connection still open; after an earlier close it does nothing.
    ~SslSocket() override { close(false); }

    bool is_open() const override { return stream_.lowest_layer().is_open() && !closed_; }
    void close(bool force) override;
    void close(boost::system::error_code& error) override;
    bool is_ssl() const override { return true; }
    boost::system::error_code cancel() override;
    // Throws when the socket has no connected peer, as remote_endpoint does.
    std::string client_ip() const override { return remote_address().to_string(); }
    boost::asio::ip::address remote_address() const override;

    stream_type& stream() { return stream_; }

private:
    stream_type stream_;
};

} // namespace orvantis
