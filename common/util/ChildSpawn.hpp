#pragma once

#include "util/FileDescriptor.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {

// The system calls beneath the daemon's child processes.

// Forks the child of program (an absolute path) with args, never through a command
// interpreter: its standard output on a new pipe whose reading end goes to output when
// output is given, in a process group of its own when own_group is set, every other
// descriptor closed at exec, no blocked signal and every signal at its default
// disposition. False when program is not absolute or the pipes or the child cannot be
// created; otherwise pid is the child and exec_error the errno of a failed exec (0 when
// the program runs), and the call has waited only until the exec.
bool spawn_child(const std::string& program, const std::vector<std::string>& args,
                 FileDescriptor* output, bool own_group, pid_t& pid, int& exec_error);
// waitpid, retried when interrupted.
pid_t wait_for_child(pid_t pid, int& status, int options);
// The exit code of a wait status, 128 plus the signal number when a signal ended the
// child, or -1.
int exit_code_of(int status);
// A descriptor that becomes readable when the child pid exits (close-on-exec), or -1.
int open_exit_descriptor(pid_t pid);
// Whether a process of the group pgid is still running; members that have ended and
// wait to be reaped by their parent (zombies) do not count.
bool group_has_live_members(pid_t pgid);

} // namespace orvantis
