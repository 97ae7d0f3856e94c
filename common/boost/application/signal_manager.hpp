#pragma once

#include "boost/application/aspects/termination_handler.hpp"
#include "boost/application/signal_binder.hpp"

namespace boost {
namespace application {

// Ends the application in an orderly way on SIGINT, SIGTERM and SIGABRT: marks the
// status stopped and pokes the termination request. The single-instance lock is left to
// the application, which releases it on its own thread once its last write has ended.
class signal_manager : public signal_binder {
public:
    // Installs the handlers (error set when a signal cannot be added); the signal
    // thread is started later, by the run mode.
    signal_manager(context &cxt, boost::system::error_code &error);
    // Joins the signal thread before anything of this object goes: a signal during the
    // shutdown must not call the stop steps of a half-destroyed manager.
    ~signal_manager() override;

protected:
    // Registers the termination request when absent; the application's termination
    // handler, possibly empty.
    virtual boost::shared_ptr<termination_handler> get_termination_handler();
    // Binds the three signals to (termination handler, stop steps).
    virtual void setup(boost::system::error_code &error);
    // The stop steps, on the signal thread; returns false.
    virtual bool stop();
};

} // namespace application
} // namespace boost
