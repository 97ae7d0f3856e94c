/*
 * Each delayed call gets a steady timer of its own, so several can be pending at once. The other
 * forms convert their delay for execute_after, which arms the timer; handle_wait then runs the
 * function on a thread that runs the I/O service.
 */
#include "util/WaitExecuteLater.hpp"

#include <boost/asio/error.hpp>

namespace orvantis {

WaitExecuteLater::timer_ptr WaitExecuteLater::make_timer()
{
    return timer_ptr(new boost::asio::steady_timer(io_service_));
}

void WaitExecuteLater::execute_later(int seconds, const boost::function<void()>& function)
{
    execute_after(std::chrono::seconds(seconds), function);
}

void WaitExecuteLater::execute_later_ms(std::uint64_t milliseconds,
                                        const boost::function<void()>& function)
{
    execute_after(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)), function);
}

void WaitExecuteLater::execute_after(std::chrono::steady_clock::duration delay,
                                     const boost::function<void()>& function)
{
    timer_ptr timer = make_timer();
    timer->expires_after(delay);
    // The captured pointer keeps the timer alive after this method returns; without it the timer's
    // destruction would cancel the wait.
    timer->async_wait([function, timer](const boost::system::error_code& error) {
        handle_wait(error, function, timer);
    });
}

WaitExecuteLater::Schedule WaitExecuteLater::schedule_on(boost::asio::io_service& io_service)
{
    // The lambda owns its WaitExecuteLater, but that only refers to io_service, which must outlive
    // every use of the Schedule.
    return [later = WaitExecuteLater(io_service)](std::chrono::steady_clock::duration delay,
                                                  const boost::function<void()>& function) mutable {
        later.execute_after(delay, function);
    };
}

void WaitExecuteLater::handle_wait(const boost::system::error_code& error,
                                   const boost::function<void()>& function, const timer_ptr&)
{
    // Only a cancelled wait drops the function.
    if (error == boost::asio::error::operation_aborted)
        return;
    function();
}

} // namespace orvantis
