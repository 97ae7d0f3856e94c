#pragma once

#include "exchange/SimpleUdpExchangeProcesser.hpp"

namespace orvantis {

// The exchange over a UDP socket of its own, bound to sender_endpoint_.
class SimpleUdpCommonClient0 : public SimpleUdpExchangeProcesser {
public:
    explicit SimpleUdpCommonClient0(boost::asio::io_service& io_service);
    // Closes the socket before the exchange part goes.
    ~SimpleUdpCommonClient0() override;

    boost::asio::ip::udp::socket& socket() override { return socket_; }
    void stop() override;
    // Opens the socket and binds it to sender_endpoint_; false (logged) on failure.
    bool open_and_bind();

private:
    boost::asio::ip::udp::socket socket_;
};

} // namespace orvantis
