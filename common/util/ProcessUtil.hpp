#pragma once

#include "util/ChildProcess.hpp"
#include "util/RunningChild.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orvantis {

class RepeatedLines;

// Starts and stops programs as child processes, never through a command interpreter and
// never searched for through PATH: a program is an absolute path. A child keeps only
// standard input, output and error of this process (every other descriptor is closed at
// exec), and starts with no blocked signal and every signal at its default disposition.
// The forms that take an I/O service follow the child on it (ChildProcess) and never
// block it; the others wait, and are for callers outside the daemon's loop.
class ProcessUtil {
public:
    // The most output collected from one child; the rest is read and dropped.
    static constexpr std::size_t OUTPUT_LIMIT = ChildProcess::OUTPUT_LIMIT;
    // The tool that stops a guarded program by its name.
    static const char* const KILLALL;
    // The end of a start: 0 or 144, and the program's output (or the status text of 144).
    typedef boost::function<void(int result, const std::string& output)> StartCompletion;

    virtual ~ProcessUtil();

    // Runs program (an absolute path) with args on io_service as options say; completion
    // gets the outcome on a later turn. A program that is not absolute is refused (logged)
    // and not started. left_running, when given, is marked from the fork until the child
    // has been reaped and its pipe drained.
    static void execute(boost::asio::io_service& io_service, const std::string& program,
                        const std::vector<std::string>& args, const ChildProcess::Options& options,
                        const ChildProcess::Completion& completion,
                        RunningChild* left_running = nullptr);
    // Runs the executable at path with no arguments on io_service; completion gets 0, or
    // 144 (logged) when it could not be started, or when it or a folder above it could be
    // changed by another user than root and the daemon's own (is_trusted_executable),
    // with its output, or the status text of 144 on failure. It comes when the program
    // has exited and its output is closed or quiet for the grace period, or when the
    // bound has passed: the program is then left running. It runs in a session of its own
    // and writes through a reader of its own (spawn_child), so it outlives this process
    // whatever it writes; what it writes after the completion is dropped. left_running as
    // for execute, and ChildProcess::end_session of its follower ends it. lines, when
    // given, folds the lines of a start that fails again and again (their cause is path),
    // and a start that succeeds after such a failure starts them afresh.
    static void start(boost::asio::io_service& io_service, const std::string& path,
                      const StartCompletion& completion, RunningChild* left_running = nullptr,
                      const ChildProcess::Options& options = ChildProcess::Options(),
                      const boost::shared_ptr<RepeatedLines>& lines =
                          boost::shared_ptr<RepeatedLines>());

    // Runs program (an absolute path) with args and appends what it writes to its standard
    // output to output (at most OUTPUT_LIMIT bytes), by the rules of a start, waiting for
    // it; a child still running then is followed by a thread of its own (left_running,
    // when given, is marked until it has been reaped). False, with output untouched,
    // when program is not absolute, the pipe or the child cannot be created or the
    // program cannot be executed. exit_status (when given) receives the exit code, 128
    // plus the signal number when a signal ended the child, or -1 when unknown.
    static bool execute(const std::string& program, const std::vector<std::string>& args,
                        std::string& output, int* exit_status = nullptr,
                        RunningChild* left_running = nullptr);
    // The start above, waiting for its completion; the result, output its output.
    static int start(const std::string& path, std::string& output,
                     RunningChild* left_running = nullptr);
    // The same, discarding the output.
    static int start(const std::string& path);
    // Runs killall with the file name of path: 0, or 144 when killall cannot be run.
    static int stop(const std::string& path, const std::string& killall = KILLALL);
    // stop, then start; the result of start.
    static int restart(const std::string& path, const std::string& killall = KILLALL);
    // Runs the program at program plus suffix with no arguments and the standard streams of
    // this process, and waits for it; prints and returns its wait status, -1 when no child
    // could be created (a program that cannot be executed reads as exit code 127).
    static int system_execute(const std::string& program, const char* suffix = nullptr);
};

} // namespace orvantis
