// The version check of the cycle. Asking the node servers is not built yet: without a node
// server the check fails with 108, otherwise it ends as a check that found no newer
// version does (0). Either way it is notified, and comes again at the item's next interval.
#include "AutoUpdateService.hpp"

#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"

namespace orvantis {
namespace update {

void AutoUpdateService::start_check_timer()
{
    if (cancelled_)
        return;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(item_seconds(item_->interval),
        [self](const boost::system::error_code& error) { self->on_check_timer(error); });
}

void AutoUpdateService::on_check_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || cancelled_)
        return;
    start_check_version();
}

void AutoUpdateService::start_check_version()
{
    if (cancelled_)
        return;
    const std::size_t node_servers = settings_.node_servers();
    if (node_servers == 0) {
        // Offline, or the server lists never came: guarding goes on all the same.
        log_error("No node server found,start update failed:", static_cast<unsigned>(node_servers));
        state_ = VMR_NETWORK_UNREACHABLE;
        notify_state(state_);
        if (cancelled_)
            return;
    } else {
        log_info("Version check skipped for:", item_->host);
        state_ = VMR_CMD_EXEC_OK;
        notify_state(state_);
        if (cancelled_)
            return;
    }
    guard_elapsed_ = 0;
    schedule_next();
}

} // namespace update
} // namespace orvantis
