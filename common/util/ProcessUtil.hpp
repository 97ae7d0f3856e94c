#pragma once

#include <string>
#include <vector>

namespace orvantis {

// Starts and stops programs as child processes, never through a command interpreter.
// A child keeps only standard input, output and error of this process (every other
// descriptor is closed at exec), and starts with no blocked signal and every signal at
// its default disposition.
class ProcessUtil {
public:
    virtual ~ProcessUtil();

    // Runs program (a path, or a name looked up through PATH) with args and appends what
    // it writes to its standard output to output. Reads until end of file, or until the
    // child has exited and no more output comes, and waits for the child to exit; all of
    // it within 10 seconds, after which a child still running is reaped in the background.
    // False, with output untouched, when the pipe or the child cannot be created or the
    // program cannot be executed. exit_status (when given) receives the exit code, 128 plus
    // the signal number when a signal ended the child, or -1 when unknown.
    static bool execute(const std::string& program, const std::vector<std::string>& args,
                        std::string& output, int* exit_status = nullptr);
    // Runs the executable at path with no arguments: 0, or 144 (logged) when it could not
    // be started; output receives its output, or the status text of 144 on failure.
    static int start(const std::string& path, std::string& output);
    // The same, discarding the output.
    static int start(const std::string& path);
    // Runs "killall" with the file name of path: 0, or 144 when killall cannot be run.
    static int stop(const std::string& path);
    // stop, then start; the result of start.
    static int restart(const std::string& path);
    // Runs the program at program plus suffix with no arguments and the standard streams of
    // this process, and waits for it; prints and returns its wait status, -1 when no child
    // could be created (a program that cannot be executed reads as exit code 127).
    static int system_execute(const std::string& program, const char* suffix = nullptr);
};

} // namespace orvantis
