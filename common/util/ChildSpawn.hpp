#pragma once

#include "util/FileDescriptor.hpp"

#include <boost/function.hpp>

#include <string>
#include <unordered_set>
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
// The descriptor on which a forked child finds the writing end of its pipe.
constexpr int FORKED_CHILD_PIPE = 3;
// What a forked child runs: it gets FORKED_CHILD_PIPE and gives its exit code.
typedef boost::function<int(int pipe)> ForkedChildBody;
// Forks a child that runs body instead of a program (no exec): in a process group of its
// own when own_group is set, it first takes every signal's default disposition and an
// empty signal mask, and closes every descriptor but the standard streams and the writing
// end of a new pipe, which it keeps as FORKED_CHILD_PIPE (closed at an exec of its own);
// then it runs body, and ends with _exit, never returning into the caller's code. The
// reading end of the pipe goes to output. False when the pipe or the child cannot be
// created; otherwise pid is the child.
bool fork_child(const ForkedChildBody& body, FileDescriptor& output, bool own_group, pid_t& pid);
// waitpid, retried when interrupted.
pid_t wait_for_child(pid_t pid, int& status, int options);
// The exit code of a wait status, 128 plus the signal number when a signal ended the
// child, or -1.
int exit_code_of(int status);
// A descriptor that becomes readable when the child pid exits (close-on-exec), or -1.
int open_exit_descriptor(pid_t pid);
// Whether the group pgid has any member, one that has ended included (kill(-pgid, 0)).
bool group_exists(pid_t pgid);
// The groups with a member still running, by one read of every process's stat in /proc
// (members that have ended and wait to be reaped do not count); false when /proc cannot
// be read.
bool read_live_groups(std::unordered_set<pid_t>& groups);

} // namespace orvantis
