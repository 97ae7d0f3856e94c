/*
 * Sets up the aspect table and checks that a caller's guard locks this very context and not
 * another one.
 */
#include "boost/application/context.hpp"

#include <stdexcept>

namespace boost {
namespace application {

namespace {
const std::size_t INITIAL_BUCKETS = 16;
}

context::context() : aspects_(INITIAL_BUCKETS)
{
    aspects_.max_load_factor(1.0f);
}

void context::check_lock(const lock_type &guard) const
{
    if (!guard.owns_lock(this))
        throw std::logic_error("Locking Error: Wrong Object Locked");
}

} // namespace application
} // namespace boost
