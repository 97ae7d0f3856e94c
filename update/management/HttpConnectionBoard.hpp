#pragma once

#include "log/LogLimiter.hpp"
#include "management/UserCheckLimit.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <set>

namespace orvantis {
namespace update {

// What the management connections share: how many are open, from each address too;
// the items whose restart was asked for and has not begun yet (a stop wait or the
// deferred start); the failed user checks of each address; and the limiter of the log
// lines that requests cause.
class HttpConnectionBoard {
public:
    typedef boost::asio::ip::address Address;

    explicit HttpConnectionBoard(std::chrono::steady_clock::duration user_check_window)
        : user_checks_(user_check_window)
    {
    }

    std::size_t open_connections() const { return open_; }
    // The connections open from address.
    std::size_t open_from(const Address& address) const;
    void connection_opened(const Address& address);
    void connection_closed(const Address& address);

    bool restart_pending(int id) const { return restarts_.count(id) != 0; }
    void begin_restart(int id) { restarts_.insert(id); }
    void end_restart(int id) { restarts_.erase(id); }

    UserCheckLimit& user_checks() { return user_checks_; }
    // Keeps the lines of each kind that senders can cause in any number to a few a second.
    LogLimiter& lines() { return lines_; }

private:
    std::size_t open_ = 0;
    // The open connections of each address that has any.
    std::map<Address, std::size_t> open_by_address_;
    std::set<int> restarts_;
    UserCheckLimit user_checks_;
    LogLimiter lines_;
};

} // namespace update
} // namespace orvantis
