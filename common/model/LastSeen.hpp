#pragma once

#include <cstdint>

namespace orvantis {

// Time-stamp helpers for records that keep when they were last seen, in whole seconds
// of Unix time.

// Stores the current time in last_seen.
void mark_seen_now(std::int64_t& last_seen);
// True when the current time minus last_seen, a signed difference, is less than seconds;
// a difference beyond the 64-bit range is not.
bool seen_within(std::int64_t last_seen, std::int64_t seconds);

} // namespace orvantis
