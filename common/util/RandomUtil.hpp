#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace orvantis {

// A uniform integer from 0 to n - 1 of the process-wide generator (MT19937 seeded with
// the Unix time in seconds); 0 without drawing when n <= 0.
int random_int(int n);
// count characters drawn from "abcdefghijklmnopqrstuvwxyz1234567890"; "" when count <= 0.
std::string random_text(int count);
// Stores a randomly chosen member of the set in member; false for an empty set.
bool random_set_member(const std::set<int>& members, int& member);
// 32 bits of the kernel's cryptographic generator in value, without blocking; false (value
// unchanged) while its pool is not ready yet, just after boot, or when the call fails.
bool kernel_random_uint32(std::uint32_t& value);
// A new random version-4 UUID in its 36-character lower-case form.
std::string random_uuid_text();

} // namespace orvantis
