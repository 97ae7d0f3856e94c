/*
 * Hands out run-mode ids from one atomic counter, so concurrent callers get different ones.
 */
#include "boost/application/aspects/run_mode.hpp"

#include <atomic>

namespace boost {
namespace application {

int run_mode::new_run_mode()
{
    static std::atomic<int> counter(0);
    return counter.fetch_add(1);
}

} // namespace application
} // namespace boost
