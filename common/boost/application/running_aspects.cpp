/*
 * Fills the context with the aspects of a running application and later turns its status to
 * stopped; aspects already present are kept.
 */
#include "boost/application/running_aspects.hpp"

#include "boost/application/aspects/path.hpp"
#include "boost/application/aspects/process_id.hpp"
#include "boost/application/aspects/run_mode.hpp"
#include "boost/application/aspects/status.hpp"

#include <boost/make_shared.hpp>

namespace boost {
namespace application {

namespace {

template <class T, class... Args> void insert_when_absent(context &cxt, const Args &...args)
{
    if (!cxt.find<T>())
        cxt.insert<T>(boost::make_shared<T>(args...));
}

} // namespace

void insert_running_aspects(context &cxt, int mode)
{
    // Spans all the inserts, so no other thread finds only some of them; find and insert lock the
    // context again inside it, which works because its mutex is recursive.
    context::lock_type guard(cxt);
    cxt.check_lock(guard);
    insert_when_absent<run_mode>(cxt, mode);
    insert_when_absent<status>(cxt, static_cast<int>(status::running));
    insert_when_absent<process_id>(cxt);
    insert_when_absent<path>(cxt);
}

void mark_stopped(context &cxt)
{
    if (const boost::shared_ptr<status> state = cxt.find<status>())
        state->state(status::stopped);
}

} // namespace application
} // namespace boost
