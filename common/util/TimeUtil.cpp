#include "util/TimeUtil.hpp"

#include <sys/time.h>

namespace orvantis {

namespace {

// The system's microsecond clock, read directly: Boost's universal_time would also break
// the time down into a calendar date for every command stamped.
std::int64_t microseconds_since_epoch()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

} // namespace

std::int64_t unix_time_seconds() { return microseconds_since_epoch() / 1000000; }

std::int64_t unix_time_milliseconds() { return microseconds_since_epoch() / 1000; }

} // namespace orvantis
