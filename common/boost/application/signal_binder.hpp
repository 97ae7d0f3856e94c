#pragma once

#include "boost/application/context.hpp"
#include "boost/application/handler.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <boost/unordered_map.hpp>

#include <utility>

namespace boost {
namespace application {

// Catches signals on an I/O service of its own, run by a thread of its own, and
// calls a pair of handlers per signal: the second only when the first returns true.
class signal_binder {
public:
    explicit signal_binder(context &cxt);
    // Stops and joins the signal thread; the bound signals get their default
    // disposition back.
    virtual ~signal_binder();
    signal_binder(const signal_binder &) = delete;
    signal_binder &operator=(const signal_binder &) = delete;

    // Adds signal_number to the signal set and stores the pair under it (also when
    // adding failed, which sets error).
    void bind(int signal_number, const handler<bool> &first, const handler<bool> &second,
              boost::system::error_code &error);
    // Starts the signal thread: signals caught so far and later ones are handled.
    virtual void start();

protected:
    context &get_context() { return *context_; }
    // Stops and joins the signal thread, when it runs: a derived class calls it first in
    // its destructor, so that no signal reaches a half-destroyed object.
    void stop_thread();

private:
    typedef std::pair<handler<bool>, handler<bool>> handler_pair;

    void do_wait();
    void handle_signal(const boost::system::error_code &error, int signal_number);

    boost::unordered_map<int, handler_pair> handlers_;
    boost::asio::io_service io_service_;
    boost::asio::signal_set signals_;
    context *context_;
    boost::shared_ptr<boost::thread> thread_;
};

} // namespace application
} // namespace boost
