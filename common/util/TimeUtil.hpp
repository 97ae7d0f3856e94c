#pragma once

#include <cstdint>

namespace orvantis {

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t unix_time_seconds();
// Whole milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unix_time_milliseconds();

} // namespace orvantis
