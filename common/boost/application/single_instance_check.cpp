/*
 * Turns the lock aspect's answer into a yes or no for ending the start, with the context locked
 * throughout.
 */
#include "boost/application/single_instance_check.hpp"

#include "boost/application/aspects/limit_single_instance.hpp"

namespace boost {
namespace application {

bool check_single_instance(context &cxt, boost::system::error_code &error)
{
    context::lock_type guard(cxt);
    cxt.check_lock(guard);
    const boost::shared_ptr<limit_single_instance> lock = cxt.find<limit_single_instance>();
    if (!lock)
        return false;
    const bool another = lock->lock(error);
    if (error)
        return true;
    if (!another)
        return false;
    // An absent callback counts as a refusal, so a second instance ends by default.
    return !(lock->is_valid() && lock->invoke());
}

} // namespace application
} // namespace boost
