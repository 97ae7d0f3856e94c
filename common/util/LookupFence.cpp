/*
 * Counts running lookups by shared_ptr lifetime.
 */
#include "util/LookupFence.hpp"

namespace orvantis {

std::atomic<int> LookupFence::lookups_(0);

LookupFence::Pass LookupFence::enter()
{
    // The deleter runs even for a null pointer.
    Pass pass(static_cast<void*>(nullptr), [](void*) { --lookups_; });
    ++lookups_;
    return pass;
}

} // namespace orvantis
