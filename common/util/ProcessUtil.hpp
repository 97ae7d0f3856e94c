#pragma once

#include "util/RunningChild.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace orvantis {

// Starts and stops programs as child processes, never through a command interpreter and
// never searched for through PATH: a program is an absolute path. A child keeps only
// standard input, output and error of this process (every other descriptor is closed at
// exec), and starts with no blocked signal and every signal at its default disposition.
class ProcessUtil {
public:
    // The most output collected from one child; the rest is read and dropped.
    static constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;
    // The tool that stops a guarded program by its name.
    static const char* const KILLALL;

    virtual ~ProcessUtil();

    // Runs program (an absolute path) with args and appends what it writes to its standard
    // output to output (at most OUTPUT_LIMIT bytes). Reads until end of file, or until the
    // child has exited and no more output comes, and waits for the child to exit; all of
    // it within 10 seconds, after which a child still running is reaped in the background
    // (left_running, when given, is marked until then). False, with output untouched,
    // when program is not absolute, the pipe or the child cannot be created or the
    // program cannot be executed. exit_status (when given) receives the exit code, 128
    // plus the signal number when a signal ended the child, or -1 when unknown.
    static bool execute(const std::string& program, const std::vector<std::string>& args,
                        std::string& output, int* exit_status = nullptr,
                        RunningChild* left_running = nullptr);
    // Runs the executable at path with no arguments: 0, or 144 (logged) when it could not
    // be started, or when it or a folder above it could be changed by another user than
    // root and the daemon's own (is_trusted_executable); output receives its output, or
    // the status text of 144 on failure. left_running as for execute.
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
