// The stop request: the program is asked to stop (5907) and whoever waits for it goes on
// when the program answered or when the bound has passed, never sooner: a request that the
// exchange gave up, or could not send, leaves the program as it was, maybe running. Nothing
// spins meanwhile: the answer and the deadline are handlers like any other. Ahead of a
// restart, what must end before the program is started again is ended then
// (RunningInstance): a program that answered has its time to end first.
#include "item/AutoUpdateService.hpp"

#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

void AutoUpdateService::stop_service_and_wait(const StopCallback& done, RequestOrigin origin)
{
    stop_waiters_.push_back(done);
    if (stop_waiters_.size() > 1)
        return; // a stop request is waiting already: its end is this one's too
    stop_state_ = VMR_CMD_0_INIT;
    const std::uint64_t request = ++stop_request_;
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_UPSERVICE_UPDATESTOP);
    command->set_data("Will updating the service...");
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    settings_.exchange()->send_exchange_command(
        command, local_endpoint(), [self, request](int code, const ExchangeCommandPtr& reply) {
            self->on_stop_answer(request, code, reply);
        },
        origin);
    stop_timer_.expires_after(settings_.stop_wait);
    stop_timer_.async_wait([self, request](const boost::system::error_code& error) {
        self->on_stop_deadline(request, error);
    });
}

void AutoUpdateService::stop_for_restart(const StopCallback& done, RequestOrigin origin)
{
    // Its first look comes before the stop request goes to the program.
    const boost::shared_ptr<RunningInstance> instance = running_instance();
    stopped_instance_ = instance;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    instance->take_first_sample([self, instance, done, origin] {
        self->stop_service_and_wait(
            [instance, done](int stop_state) {
                if (stop_state == VMR_CMD_EXEC_OK)
                    instance->end_after_answer(true, [done] { done(VMR_CMD_EXEC_OK); });
                else
                    instance->end_if_hung([done, stop_state] { done(stop_state); });
            },
            origin);
    });
}

void AutoUpdateService::on_stop_answer(std::uint64_t request, int code,
                                       const ExchangeCommandPtr& reply)
{
    if (request != stop_request_ || stop_waiters_.empty())
        return; // the wait had ended at its deadline
    if (code != VMR_CMD_EXEC_OK)
        return; // no answer: the deadline ends the wait
    update_stop_response(code, reply);
    end_stop_wait(stop_state_);
}

void AutoUpdateService::update_stop_response(int code, const ExchangeCommandPtr& reply)
{
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    if (code != VMR_CMD_EXEC_OK)
        log_error("update_stop_response failed:", get_status_message(code));
    stop_state_ = code;
}

void AutoUpdateService::on_stop_deadline(std::uint64_t request,
                                         const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || request != stop_request_ ||
        stop_waiters_.empty())
        return;
    log_error("Wait failed:", "no answer to the stop request within the bound");
    stop_state_ = VMR_CMD_EXEC_TIMEOUT;
    end_stop_wait(stop_state_);
}

void AutoUpdateService::end_stop_wait(int stop_state)
{
    boost::system::error_code ignored;
    stop_timer_.cancel(ignored);
    if (stop_state == VMR_CMD_EXEC_OK)
        log_info("Wait service stop success!");
    std::vector<StopCallback> waiters;
    waiters.swap(stop_waiters_);
    // On a turn of its own: the waiters go on from here with long steps (copies, scripts),
    // never from inside the exchange's dispatch.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    io_service_.post([self, waiters, stop_state] {
        for (const StopCallback& waiter : waiters)
            if (waiter)
                waiter(stop_state);
    });
}

} // namespace update
} // namespace orvantis
