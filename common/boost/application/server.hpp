#pragma once

#include "boost/application/server_application_impl.hpp"
#include "boost/application/signal_binder.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

namespace boost {
namespace application {

// The daemon run mode: detaches with two forks into a new session, "/" as working
// folder and the standard streams on /dev/null, then starts the signal thread there.
class server {
public:
    // Returns only in the process that runs the application; a failed system call
    // sets error and the application runs where the failure happened.
    template <class Application>
    server(Application &app, signal_binder &signals, context &cxt, boost::system::error_code &error)
        : context_(cxt)
    {
        start([&app]() { return app(); }, signals, error);
    }
    // Marks the status stopped.
    virtual ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Runs the application once on the calling thread.
    int run() { return impl_->run(); }
    // This mode's run-mode id.
    static int mode();

private:
    void start(const application_impl::run_function &main, signal_binder &signals,
               boost::system::error_code &error);
    // The forks, setsid, umask, chdir and standard streams; false when a fork or
    // setsid failed.
    static bool do_detach(boost::system::error_code &error);

    context &context_;
    boost::shared_ptr<server_application_impl_<char>> impl_;
};

} // namespace application
} // namespace boost
