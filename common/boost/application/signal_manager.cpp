/*
 * Routes termination signals through the application's own handler to the stop steps. The
 * constructor fetches that handler from the context and binds it, paired with stop(), to each
 * signal. On the signal thread a true answer from the handler leads to stop(), which works on the
 * context's aspects under the context's lock.
 */
#include "boost/application/signal_manager.hpp"

#include "boost/application/aspects/status.hpp"
#include "boost/application/aspects/wait_for_termination_request_default_behaviour.hpp"

#include <csignal>

namespace boost {
namespace application {

signal_manager::signal_manager(context &cxt, boost::system::error_code &error) : signal_binder(cxt)
{
    // A virtual call in a constructor reaches this class's setup(), not an override in a derived
    // class.
    setup(error);
}

signal_manager::~signal_manager() { stop_thread(); }

boost::shared_ptr<termination_handler> signal_manager::get_termination_handler()
{
    context &cxt = get_context();
    context::lock_type guard(cxt);
    cxt.check_lock(guard);
    if (!cxt.find<wait_for_termination_request>())
        cxt.insert<wait_for_termination_request>(
            boost::make_shared<wait_for_termination_request_default_behaviour>());
    return cxt.find<termination_handler>();
}

void signal_manager::setup(boost::system::error_code &error)
{
    const boost::shared_ptr<termination_handler> application = get_termination_handler();
    // Without a handler nothing is bound, error stays as it was and the signals keep their
    // disposition.
    if (!application)
        return;
    const handler<bool> own([this]() { return stop(); });
    const int signals[] = {SIGINT, SIGTERM, SIGABRT};
    for (const int signal_number : signals) {
        bind(signal_number, *application, own, error);
        if (error)
            return;
    }
}

bool signal_manager::stop()
{
    context &cxt = get_context();
    context::lock_type guard(cxt);
    cxt.check_lock(guard);
    // The status comes first, so that a thread woken by proceed() already reads stopped.
    if (const boost::shared_ptr<status> state = cxt.find<status>())
        state->state(status::stopped);
    if (const boost::shared_ptr<wait_for_termination_request> request =
            cxt.find<wait_for_termination_request>())
        request->proceed();
    return false;
}

} // namespace application
} // namespace boost
