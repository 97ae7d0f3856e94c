#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

namespace orvantis {
namespace update {

// Counts the failed user checks of each source address, so that passwords cannot be
// guessed at the speed of the port: once an address has failed FAILURES times within
// one window (which begins at its first failure), it gets no further check until that
// window has passed. At most ADDRESS_LIMIT addresses are counted: a failure of another one
// forgets the window that began first.
class UserCheckLimit {
public:
    typedef std::chrono::steady_clock Clock;
    typedef boost::asio::ip::address Address;
    // The failed checks that an address may have in one window.
    static constexpr int FAILURES = 5;
    // The most addresses whose failures are counted.
    static constexpr std::size_t ADDRESS_LIMIT = 1024;

    explicit UserCheckLimit(Clock::duration window);

    // Whether a check from address may run now. When it may not, warn is set for the
    // first refusal of the window only.
    bool allows(const Address& address, bool& warn);
    // Counts a failed check from address.
    void failed(const Address& address);
    // The windows counted, in all their parts: by address and in the order they began.
    std::size_t held() const { return records_.size() + starts_.size(); }

private:
    // One address's current window.
    struct Record {
        Clock::time_point start;
        int failures = 0;
        bool warned = false;
    };

    // Forgets the windows that have passed.
    void expire(Clock::time_point now);
    // Forgets the window that began first.
    void forget_oldest();

    Clock::duration window_;
    std::map<Address, Record> records_;
    // The start of each window, oldest first, to forget them in order.
    std::deque<std::pair<Clock::time_point, Address>> starts_;
};

} // namespace update
} // namespace orvantis
