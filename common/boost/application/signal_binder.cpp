/*
 * Handles signals on an ordinary thread, so handlers may take locks that a raw signal handler may
 * not. A wait is armed at construction, start() runs the service that completes it, and each
 * completion looks up the bound pair and arms the next wait.
 */
#include "boost/application/signal_binder.hpp"

#include <boost/make_shared.hpp>

namespace boost {
namespace application {

signal_binder::signal_binder(context &cxt) : signals_(io_service_), context_(&cxt)
{
    // Armed before the thread starts, because run() returns at once when the service has no work.
    do_wait();
}

signal_binder::~signal_binder() { stop_thread(); }

void signal_binder::stop_thread()
{
    // When a derived destructor has called this already, the base's call finds no thread and does
    // nothing.
    if (!thread_)
        return;
    // The wait is re-armed after each signal, so run() does not end by itself; joining without
    // stop() would hang.
    io_service_.stop();
    thread_->join();
    thread_.reset();
}

void signal_binder::bind(int signal_number, const handler<bool> &first, const handler<bool> &second,
                         boost::system::error_code &error)
{
    signals_.add(signal_number, error);
    handlers_[signal_number] = handler_pair(first, second);
}

void signal_binder::start()
{
    if (!thread_)
        thread_ = boost::make_shared<boost::thread>([this]() { io_service_.run(); });
}

void signal_binder::do_wait()
{
    signals_.async_wait([this](const boost::system::error_code &error, int signal_number) {
        handle_signal(error, signal_number);
    });
}

void signal_binder::handle_signal(const boost::system::error_code &error, int signal_number)
{
    if (!error) {
        const boost::unordered_map<int, handler_pair>::const_iterator it =
            handlers_.find(signal_number);
        if (it != handlers_.end() && it->second.first.is_valid() && it->second.first.invoke() &&
            it->second.second.is_valid())
            it->second.second.invoke();
    }
    do_wait();
}

} // namespace application
} // namespace boost
