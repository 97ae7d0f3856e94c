#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace orvantis {

// One time-out of the HTTP client on a steady timer. A wait that had already run out
// when it was cancelled or replaced still completes without an error, so its handler
// asks expired() whether the wait still stands.
class ClientTimer {
public:
    explicit ClientTimer(boost::asio::io_service& io_service) : timer_(io_service) {}

    // Starts a wait of the given seconds; it replaces the pending one.
    template <class Handler> void arm(int seconds, Handler handler)
    {
        arm_at(std::chrono::steady_clock::now() + std::chrono::seconds(seconds), handler);
    }
    // Starts a wait until time; it replaces the pending one.
    template <class Handler>
    void arm_at(std::chrono::steady_clock::time_point time, Handler handler)
    {
        armed_ = true;
        timer_.expires_at(time);
        timer_.async_wait(handler);
    }
    // Cancels the pending wait.
    void cancel()
    {
        armed_ = false;
        timer_.cancel();
    }
    // True when the current wait was not cancelled and has run out.
    bool expired() const { return armed_ && timer_.expiry() <= std::chrono::steady_clock::now(); }

private:
    boost::asio::steady_timer timer_;
    bool armed_ = false;
};

} // namespace orvantis
