#pragma once

#include "util/SocketBase.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

namespace orvantis {

// A shared UDP socket behind the family's socket interface; it has no remote peer.
class UDPSocket : public SocketBase {
public:
    explicit UDPSocket(const boost::shared_ptr<boost::asio::ip::udp::socket>& socket)
        : socket_(socket)
    {
    }
    // Releases the shared socket without closing it.
    ~UDPSocket() override = default;

    bool is_open() const override { return socket_->is_open() && !closed_; }
    void close(bool force) override;
    void close(boost::system::error_code& error) override;
    bool is_ssl() const override { return false; }
    bool is_udp() const override { return true; }
    boost::system::error_code cancel() override;
    // Throws: a UDP socket has no single remote peer.
    std::string client_ip() const override;
    boost::asio::ip::address remote_address() const override;

private:
    boost::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

} // namespace orvantis
