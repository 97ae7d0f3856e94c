#pragma once

#include "util/FileDescriptor.hpp"

#include <boost/function.hpp>

#include <string>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

namespace orvantis {

// The system calls beneath the daemon's child processes.

// Where a child runs: in the caller's process group, in a group of its own, or in a
// session of its own whose output a reader of its own forwards.
enum class ChildGrouping { callers, own_group, own_session };
// Forks the child of program (an absolute path) with args, never through a command
// interpreter: its standard output on a new pipe whose reading end goes to output when
// output is given, where grouping says, every other descriptor closed at exec, no blocked
// signal and every signal at its default disposition. In a session of its own, the
// program writes to a pipe of a reader process in a session of its own too: the reader
// is no child of the program's nor of the caller's, holds that pipe and the writing end
// of output's alone, ignores SIGTERM, SIGHUP, SIGINT and SIGPIPE, forwards what comes as
// long as output is open, drops it after, and ends when the program's side closes; so
// the program never meets a pipe without a reader, however the caller ends. False when
// program is not absolute or the pipes or the child cannot be created; otherwise pid is
// the child and exec_error the errno of a failed exec (0 when the program runs), and the
// call has waited only until the exec. With exec_report, the call waits for nothing: the
// reading end of the pipe on which the child reports a failed exec goes there, for
// exec_report_of once the child has ended, and exec_error is 0.
bool spawn_child(const std::string& program, const std::vector<std::string>& args,
                 FileDescriptor* output, ChildGrouping grouping, pid_t& pid, int& exec_error,
                 FileDescriptor* exec_report = nullptr);
// The errno of a failed exec that a child reported on exec_report, 0 when it reported none
// (never blocks: read it once the child has ended, or its exec has long been due).
int exec_report_of(FileDescriptor& exec_report);
// The name of a start's reader process (its comm), so that it is not taken for the daemon;
// its command line says "<the daemon's executable>: start-output of <program>", the program
// an argument of its own.
constexpr const char* START_READER_NAME = "start-output";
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
