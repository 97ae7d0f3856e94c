#include "AutoUpdateService.hpp"

#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"

namespace orvantis {
namespace update {

AutoUpdateService::AutoUpdateService(boost::asio::io_service& io_service,
                                     const AutoUpdateItemPtr& item)
    : io_service_(io_service), item_(item), state_(VMR_CMD_0_INIT)
{
}

AutoUpdateService::~AutoUpdateService() { log_info("~AutoUpdateService"); }

void AutoUpdateService::start()
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    io_service_.post([self] {
        self->state_ = VMR_CMD_EXEC_OK;
        self->notify_state(VMR_CMD_EXEC_OK);
    });
}

void AutoUpdateService::notify_state(int code)
{
    if (state_callback_)
        state_callback_(code);
}

} // namespace update
} // namespace orvantis
