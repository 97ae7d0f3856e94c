#pragma once

#include <sys/types.h>

namespace orvantis {

// The real and effective user of a process, from the "Uid:" line of its status, read
// through process, a descriptor of its folder in /proc; false when it cannot be read.
bool read_process_users(int process, uid_t& real, uid_t& effective);

} // namespace orvantis
