#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>

namespace orvantis {
namespace update {

// The daemon's UDP service on Update.port.
// Stand-in until the registration service is built: it binds the port and keeps a
// 3-second tick, as the exchange's retry timer will, and answers nothing.
class UpdateService : public boost::enable_shared_from_this<UpdateService> {
public:
    explicit UpdateService(boost::asio::io_service& io_service);

    // Binds 0.0.0.0 at Update.port and starts the tick; false when the bind fails.
    bool start();
    void stop();

private:
    void do_tick();

    boost::asio::ip::udp::socket socket_;
    boost::asio::deadline_timer tick_;
};

} // namespace update
} // namespace orvantis
