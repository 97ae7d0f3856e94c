#include "util/ProcessUtil.hpp"

#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/FileDescriptor.hpp"
#include "util/TrustedExecutable.hpp"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvantis {
namespace {

typedef std::chrono::steady_clock Clock;

// How long execute may take in all.
const Clock::duration run_bound = std::chrono::seconds(10);
// How long output may still come after the child has exited, once it has stopped coming.
const int exit_grace_ms = 200;
// How often the child is looked at when the kernel gives no descriptor for its exit.
const int exit_tick_ms = 50;
const int background_exit_tick_ms = 1000;
// The largest piece of output appended at once.
const std::size_t piece_limit = 127;

// Moves a close-on-exec descriptor above the standard streams, so that putting the pipe
// on standard output in the child never overwrites another descriptor of the child.
bool lift_above_standard(FileDescriptor& fd)
{
    if (fd.get() > STDERR_FILENO)
        return true;
    fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return fd.valid();
}

bool make_pipe(FileDescriptor& read_end, FileDescriptor& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return lift_above_standard(read_end) && lift_above_standard(write_end);
}

bool is_absolute(const std::string& program) { return !program.empty() && program[0] == '/'; }

// Everything the child needs, prepared before the fork: the child only reads it.
struct ChildPlan {
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> argv;
    char** envp = nullptr;
    int output_fd = -1; // the pipe's writing end, or -1 to keep standard output
    int error_fd = -1;  // close-on-exec; receives errno when no exec succeeds
    long open_max = 0;

    ChildPlan(const std::string& program, const std::vector<std::string>& args)
        : program(program), words(1, program)
    {
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        envp = environ;
        open_max = ::sysconf(_SC_OPEN_MAX);
    }
    // argv points into words.
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;
};

// In the child: every signal at its default disposition and none blocked.
void reset_signals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &action, nullptr); // fails harmlessly for KILL and STOP
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: every descriptor above the standard streams is closed at exec.
void close_others_on_exec(long open_max)
{
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (long fd = STDERR_FILENO + 1; fd < open_max; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan)
{
    reset_signals();
    int error = ENOENT;
    if (plan.output_fd >= 0 && ::dup2(plan.output_fd, STDOUT_FILENO) < 0) {
        error = errno;
    } else {
        close_others_on_exec(plan.open_max);
        ::execve(plan.program.c_str(), plan.argv.data(), plan.envp);
        error = errno;
    }
    ssize_t written;
    do
        written = ::write(plan.error_fd, &error, sizeof error);
    while (written < 0 && errno == EINTR);
    ::_exit(127);
}

// Reads the errno that the child reports when no exec succeeded; 0 after a good exec.
int read_exec_error(FileDescriptor& error_read)
{
    int error = 0;
    ssize_t got;
    do
        got = ::read(error_read.get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Forks the child of program with args, its standard output on output's pipe when output
// is given. False when program is not absolute or the pipes or the child cannot be
// created; otherwise pid is the child and exec_error the errno of a failed exec (0 when
// the program runs).
bool spawn(const std::string& program, const std::vector<std::string>& args, FileDescriptor* output,
           pid_t& pid, int& exec_error)
{
    if (!is_absolute(program))
        return false;
    ChildPlan plan(program, args);
    FileDescriptor output_write, error_read, error_write;
    if ((output && !make_pipe(*output, output_write)) || !make_pipe(error_read, error_write))
        return false;
    plan.output_fd = output_write.get();
    plan.error_fd = error_write.get();

    // No signal handler may run in the child before its dispositions are reset.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0)
        run_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    output_write.reset();
    error_write.reset();
    if (pid < 0)
        return false;
    exec_error = read_exec_error(error_read);
    return true;
}

// Waits for pid, retrying when interrupted; the result of waitpid.
pid_t wait_for(pid_t pid, int& status, int options)
{
    pid_t result;
    do
        result = ::waitpid(pid, &status, options);
    while (result < 0 && errno == EINTR);
    return result;
}

// Cuts the child's output into pieces of at most 127 bytes, a piece also ending after a
// line feed, and appends each piece to the text up to its first NUL byte, until the text
// holds OUTPUT_LIMIT bytes; the rest is dropped.
class OutputPieces {
public:
    explicit OutputPieces(std::string& text) : text_(text) {}

    void add(const char* bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            piece_ += bytes[i];
            if (bytes[i] == '\n' || piece_.size() == piece_limit)
                finish();
        }
    }
    // Appends the piece begun so far.
    void finish()
    {
        const std::size_t limit = ProcessUtil::OUTPUT_LIMIT;
        const std::size_t room = limit - std::min(text_.size(), limit);
        text_.append(piece_.c_str(), std::min(room, std::strlen(piece_.c_str())));
        piece_.clear();
    }

private:
    std::string& text_;
    std::string piece_;
};

// One started child while its output is read and its end awaited.
struct ChildRun {
    pid_t pid = -1;
    FileDescriptor output;  // the pipe's reading end, closed at end of file
    FileDescriptor exit_fd; // readable when the child has exited; may be absent
    bool reaped = false;
    int exit_status = -1;

    bool done() const { return reaped && !output.valid(); }

    // Reaps the child when it has ended (or at once when options is 0).
    void reap(int options)
    {
        int status = 0;
        const pid_t result = wait_for(pid, status, options);
        if (result == pid) {
            reaped = true;
            exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                          : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                : -1;
        } else if (result < 0) {
            reaped = true; // reaped elsewhere: the status is unknown
        }
        if (reaped)
            exit_fd.reset();
    }

    // Reads once from the pipe, appending to pieces when given.
    void read_output(OutputPieces* pieces)
    {
        char buffer[4096];
        const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        if (got > 0 && pieces)
            pieces->add(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            output.reset();
    }
};

// Reads the child's output and reaps it. With a deadline: until both are done, or until
// the child was reaped and no output came for the grace period, or until the deadline.
// Without one: until both are done, the output discarded.
void follow(ChildRun& run, OutputPieces* pieces, const Clock::time_point* deadline)
{
    for (;;) {
        if (!run.reaped)
            run.reap(WNOHANG);
        if (run.done())
            return;
        int wait_ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return;
            wait_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
            if (run.reaped)
                wait_ms = std::min(wait_ms, exit_grace_ms);
        }
        if (!run.reaped && !run.exit_fd.valid()) {
            if (!run.output.valid() && !deadline) {
                run.reap(0);
                continue;
            }
            const int tick = deadline ? exit_tick_ms : background_exit_tick_ms;
            wait_ms = wait_ms < 0 ? tick : std::min(wait_ms, tick);
        }
        pollfd watched[2];
        nfds_t count = 0;
        if (run.output.valid())
            watched[count++] = pollfd{run.output.get(), POLLIN, 0};
        if (run.exit_fd.valid())
            watched[count++] = pollfd{run.exit_fd.get(), POLLIN, 0};
        const int ready = ::poll(watched, count, wait_ms);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready == 0 && run.reaped)
            return; // the grace period passed without output
        if (ready > 0 && run.output.valid() && watched[0].revents != 0)
            run.read_output(pieces);
    }
}

// A descriptor that becomes readable when the child pid exits (close-on-exec), or -1 when
// the kernel has none. The header of glibc 2.36 declares pidfd_open without C linkage.
int open_exit_descriptor(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Leaves a child that is still running, or whose pipe is still held open, to a thread of
// its own that reaps it when it ends and drains the pipe, so that no zombie stays behind
// and a program that keeps writing to its standard output never gets a broken pipe.
// The flag, when given, is cleared once that is done.
void follow_in_background(ChildRun&& run, const RunningChild::Flag& running)
{
    try {
        std::thread([run = std::move(run), running]() mutable {
            follow(run, nullptr, nullptr);
            if (running)
                running->store(false);
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be made: the descriptors close, the child is left as it is.
        if (running)
            running->store(false);
    }
}

} // namespace

const char* const ProcessUtil::KILLALL = "/usr/bin/killall";

ProcessUtil::~ProcessUtil() {}

bool ProcessUtil::execute(const std::string& program, const std::vector<std::string>& args,
                          std::string& output, int* exit_status, RunningChild* left_running)
{
    const Clock::time_point deadline = Clock::now() + run_bound;
    if (exit_status)
        *exit_status = -1;
    if (left_running)
        left_running->clear();
    if (!is_absolute(program)) {
        log_error("Not an absolute path, not run:", program);
        return false;
    }
    ChildRun run;
    int exec_error = 0;
    if (!spawn(program, args, &run.output, run.pid, exec_error))
        return false;
    if (exec_error != 0) {
        run.reap(0);
        return false;
    }
    run.exit_fd.reset(open_exit_descriptor(run.pid));
    OutputPieces pieces(output);
    follow(run, &pieces, &deadline);
    pieces.finish();
    if (exit_status)
        *exit_status = run.exit_status;
    if (!run.done())
        follow_in_background(std::move(run),
                             left_running ? left_running->mark() : RunningChild::Flag());
    return true;
}

int ProcessUtil::start(const std::string& path, std::string& output, RunningChild* left_running)
{
    const std::string command = "\"" + path + "\"";
    std::string reason;
    bool started = false;
    if (is_trusted_executable(path, reason))
        started = execute(path, std::vector<std::string>(), output, nullptr, left_running);
    else
        log_error("Will not start, not safe to run:", reason);
    log_info("execute start command:", command, ",result:", output);
    if (started)
        return 0;
    if (output.empty())
        output = get_status_message(VMR_EXECUTE_SHELL_FAILED);
    log_error("execute start command:", command, ",failed:", output);
    return VMR_EXECUTE_SHELL_FAILED;
}

int ProcessUtil::start(const std::string& path)
{
    std::string output;
    return start(path, output);
}

int ProcessUtil::stop(const std::string& path, const std::string& killall)
{
    const std::string name = boost::filesystem::path(path).filename().string();
    const std::string command = "killall " + name;
    std::string output;
    if (execute(killall, std::vector<std::string>(1, name), output)) {
        log_info("execute stop command:", command, ",result:", output);
        return 0;
    }
    log_error("execute stop command:", command, ",failed:", output);
    return VMR_EXECUTE_SHELL_FAILED;
}

int ProcessUtil::restart(const std::string& path, const std::string& killall)
{
    stop(path, killall);
    return start(path);
}

int ProcessUtil::system_execute(const std::string& program, const char* suffix)
{
    const std::string path = suffix ? program + suffix : program;
    int result = -1;
    pid_t pid = -1;
    int exec_error = 0;
    if (spawn(path, std::vector<std::string>(), nullptr, pid, exec_error) &&
        wait_for(pid, result, 0) != pid)
        result = -1;
    std::printf("System execute result:%d\n", result);
    return result;
}

} // namespace orvantis
