#pragma once

#include "boost/application/common_application_impl.hpp"
#include "boost/application/signal_binder.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

namespace boost {
namespace application {

// The foreground run mode: the application runs in the calling process, which
// keeps its terminal, working folder and session.
class common {
public:
    // Registers the running aspects, then starts the signal thread, so that a signal
    // arriving at once finds the status it must stop.
    template <class Application>
    common(Application &app, signal_binder &signals, context &cxt, boost::system::error_code &error)
        : impl_(boost::make_shared<common_application_impl_<char>>([&app]() { return app(); }, cxt))
    {
        start(signals, error);
    }
    // Marks the status stopped.
    virtual ~common();
    common(const common &) = delete;
    common &operator=(const common &) = delete;

    // Runs the application once on the calling thread.
    int run() { return impl_->run(); }
    // This mode's run-mode id.
    static int mode();

private:
    void start(signal_binder &signals, boost::system::error_code &error);

    boost::shared_ptr<common_application_impl_<char>> impl_;
};

} // namespace application
} // namespace boost
