#pragma once

#include <sys/types.h>

namespace boost {
namespace application {

// Whether a process whose real and effective user are both root has the file
// device/inode open, found by a walk of the processes in /proc that reads the descriptors
// of root's alone: the lock object is readable by all, so any user may hold its flock,
// with any number of descriptors, and only a holder of root's can be another daemon of
// root. A setuid program run by another user has a real user of its own and does not
// count. True when /proc cannot be read: nothing tells otherwise.
bool opened_by_root_process(dev_t device, ino_t inode);

} // namespace application
} // namespace boost
