/*
 * Gives the exchange a UDP socket of its own; open_and_bind has to come before the exchange is
 * started, because receiving overwrites sender_endpoint_, which until then holds the address to
 * bind.
 */
#include "exchange/SimpleUdpCommonClient0.hpp"

#include "log/Logger.hpp"
#include "util/EndpointUtil.hpp"

#include <iostream>

namespace orvantis {

SimpleUdpCommonClient0::SimpleUdpCommonClient0(boost::asio::io_service& io_service)
    : socket_(io_service)
{
}

SimpleUdpCommonClient0::~SimpleUdpCommonClient0() = default;

void SimpleUdpCommonClient0::stop() { SimpleUdpExchangeProcesser::stop(); }

bool SimpleUdpCommonClient0::open_and_bind()
{
    boost::system::error_code error;
    socket_.open(sender_endpoint_.protocol(), error);
    if (error) {
        log_error("Open udp socket failed,info:", error.message());
        return false;
    }
    socket_.bind(sender_endpoint_, error);
    // Written before the result is looked at, and with the endpoint asked for: a requested port 0
    // shows as 0.
    log_info("Local manage address:", endpoint_to_log_text(sender_endpoint_));
    if (error) {
        log_error("Bind manage address failed,info:", error.message());
        if (error == boost::system::errc::address_in_use)
            std::cout << "Already running." << std::endl;
        return false;
    }
    return true;
}

} // namespace orvantis
