#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>

namespace orvantis {

// Runs a function once, a given time from now, on an I/O service. Its timers follow the
// steady clock, so a step of the wall clock neither delays nor hastens them.
class WaitExecuteLater {
public:
    // Runs a function once after a delay.
    typedef boost::function<void(std::chrono::steady_clock::duration,
                                 const boost::function<void()>&)>
        Schedule;

    // The reference is bound now and first used by execute_later.
    explicit WaitExecuteLater(boost::asio::io_service& io_service) : io_service_(io_service) {}

    // Schedules function to run once after the given seconds (at once when not positive).
    void execute_later(int seconds, const boost::function<void()>& function);
    // The same with a delay in milliseconds.
    void execute_later_ms(std::uint64_t milliseconds, const boost::function<void()>& function);
    // The same with any delay.
    void execute_after(std::chrono::steady_clock::duration delay,
                       const boost::function<void()>& function);
    // execute_after on io_service, for those that keep no WaitExecuteLater.
    static Schedule schedule_on(boost::asio::io_service& io_service);

private:
    typedef boost::shared_ptr<boost::asio::steady_timer> timer_ptr;

    timer_ptr make_timer();
    static void handle_wait(const boost::system::error_code& error,
                            const boost::function<void()>& function, const timer_ptr& timer);

    boost::asio::io_service& io_service_;
};

} // namespace orvantis
