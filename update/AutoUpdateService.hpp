#pragma once

#include "UpdateConfigure.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

namespace orvantis {
namespace update {

// The state machine of one registered program.
// Stand-in until guarding is built: its first notification is 0, and it does nothing else.
class AutoUpdateService : public boost::enable_shared_from_this<AutoUpdateService> {
public:
    typedef boost::function<void(int)> StateCallback;

    AutoUpdateService(boost::asio::io_service& io_service, const AutoUpdateItemPtr& item);
    virtual ~AutoUpdateService();

    // Begins the cycle.
    void start();
    // Cancels the pending wait.
    void cancel() {}
    // The program registered again.
    void on_re_reghost() {}
    // The program asked not to be guarded any more.
    void stop_guard() {}
    // Asks a node server for a newer version.
    void start_check_version() {}

    int state() const { return state_; }
    const AutoUpdateItemPtr& item() const { return item_; }
    void set_state_callback(const StateCallback& callback) { state_callback_ = callback; }
    // Calls the state callback with code when one is set.
    void notify_state(int code);

private:
    boost::asio::io_service& io_service_;
    AutoUpdateItemPtr item_;
    int state_;
    StateCallback state_callback_;
};

typedef boost::shared_ptr<AutoUpdateService> AutoUpdateServicePtr;

} // namespace update
} // namespace orvantis
