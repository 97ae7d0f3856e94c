/*
 * Owns a TCP socket that starts unopened and is connected or accepted into through socket().
 * Closing belongs to the wrapper, whose closed_ flag lets it run once unless forced.
 */
#pragma once

#include "util/SocketBase.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvantis {

// A plain TCP socket behind the family's socket interface.
class TcpSocket : public SocketBase {
public:
    explicit TcpSocket(boost::asio::io_service& io_service) : socket_(io_service) {}
    ~TcpSocket() override { close(false); }

    // Asks the socket too, so a close made directly through socket() also counts, although closed_
    // stays false.
    bool is_open() const override { return socket_.is_open() && !closed_; }
    void close(bool force) override;
    void close(boost::system::error_code& error) override;
    bool is_ssl() const override { return false; }
    boost::system::error_code cancel() override;
    std::string client_ip() const override { return remote_address().to_string(); }
    boost::asio::ip::address remote_address() const override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

} // namespace orvantis
