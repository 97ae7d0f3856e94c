/*
 * Ties the foreground run mode to the context: the start brings up the signals, and destruction
 * marks the status stopped.
 */
#include "boost/application/common.hpp"

#include "boost/application/aspects/run_mode.hpp"
#include "boost/application/running_aspects.hpp"

namespace boost {
namespace application {

common::~common()
{
    mark_stopped(impl_->get_context());
}

int common::mode()
{
    // Drawn on the first call and kept, so later calls give the same id.
    static const int id = run_mode::new_run_mode();
    return id;
}

void common::start(signal_binder &signals, boost::system::error_code &error)
{
    if (!error)
        insert_running_aspects(impl_->get_context(), mode());
    signals.start();
}

} // namespace application
} // namespace boost
