#include "model/LastSeen.hpp"

#include "util/TimeUtil.hpp"

namespace orvantis {

void mark_seen_now(std::int64_t& last_seen)
{
    last_seen = unix_time_seconds();
}

bool seen_within(std::int64_t last_seen, std::int64_t seconds)
{
    std::int64_t elapsed = 0;
    // Only a stamp far before 1970 overflows: seen longer ago than any limit.
    if (__builtin_sub_overflow(unix_time_seconds(), last_seen, &elapsed))
        return false;
    return elapsed < seconds;
}

} // namespace orvantis
