#include "UpdateService.hpp"

#include "Update.hpp"
#include "UpdateConfigure.hpp"
#include "log/Logger.hpp"

namespace orvantis {
namespace update {

UpdateService::UpdateService(boost::asio::io_service& io_service)
    : socket_(io_service), tick_(io_service)
{
}

bool UpdateService::start()
{
    const int port = update_port(get_update_configure());
    const boost::asio::ip::udp::endpoint local(boost::asio::ip::udp::v4(),
                                               static_cast<unsigned short>(port));
    boost::system::error_code error;
    socket_.open(local.protocol(), error);
    if (!error)
        socket_.bind(local, error);
    if (error) {
        log_error("Bind manage address failed,info:", error.message());
        log_error("Listern port failed!");
        return false;
    }
    do_tick();
    return true;
}

void UpdateService::stop() {}

void UpdateService::do_tick()
{
    tick_.expires_from_now(boost::posix_time::seconds(3));
    tick_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            do_tick();
    });
}

} // namespace update
} // namespace orvantis
