#include "util/ChildSpawn.hpp"

#include "util/FileUtil.hpp"
#include "util/PathUtil.hpp"
#include "util/ProcessTitle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvantis {
namespace {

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

// Everything the child needs, prepared before the fork: the child only reads it.
struct ChildPlan {
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> argv;
    char** envp = nullptr;
    int output_fd = -1; // the pipe's writing end, or -1 to keep standard output
    int error_fd = -1;  // close-on-exec; receives errno when no exec succeeds
    ChildGrouping grouping = ChildGrouping::callers;
    long open_max = 0;
    // What the reader of a program in a session of its own shows as its command line.
    ProcessTitle reader_title;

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

// In a child: fd moved above the standard streams, close-on-exec; -1 when that fails.
int lift_in_child(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return lifted;
}

// In the reader: every descriptor closed but keep and other.
void close_all_but(int keep, int other, long open_max)
{
    const int low = std::min(keep, other);
    const int high = std::max(keep, other);
    const bool ranges = (low == 0 || ::close_range(0, low - 1, 0) == 0) &&
                        (high == low + 1 || ::close_range(low + 1, high - 1, 0) == 0) &&
                        ::close_range(high + 1, ~0U, 0) == 0;
    if (ranges)
        return;
    for (long fd = 0; fd < open_max; ++fd) {
        if (fd != keep && fd != other)
            ::close(static_cast<int>(fd));
    }
}

// What a reader shows: "<the daemon's executable>: start-output of", then the program as
// an argument of its own, so that the first argument names no program (which pidof would
// match by its last path name); or, where that cannot be shown, the first part alone.
ProcessTitle reader_title_of(const std::string& program)
{
    const std::string path = get_selfpath();
    std::string self = path.substr(path.rfind('/') + 1);
    const std::string deleted = " (deleted)";
    if (self.size() > deleted.size() &&
        self.compare(self.size() - deleted.size(), deleted.size(), deleted) == 0)
        self.erase(self.size() - deleted.size());
    const std::string name = (self.empty() ? "" : self + ": ") + START_READER_NAME;
    return ProcessTitle(name + " of" + '\0' + program, name);
}

// The reader of a program in a session of its own: async-signal-safe calls only. It is
// in a session of its own, so no signal to the program's group or the caller's reaches it.
[[noreturn]] void run_reader(int from_program, int to_caller, long open_max,
                             const ProcessTitle& title)
{
    ::setsid();
    // The system call itself: a sanitizer's wrapper of prctl takes a lock that another
    // thread of the forking process may have held at the fork, and would never get it.
    ::syscall(SYS_prctl, PR_SET_NAME, START_READER_NAME, 0, 0, 0);
    title.show();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int signal_number : {SIGTERM, SIGHUP, SIGPIPE, SIGINT})
        ::sigaction(signal_number, &ignore, nullptr);
    close_all_but(from_program, to_caller, open_max);
    if (::chdir("/") != 0) {
        // It only keeps its folder busy.
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(from_program, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (to_caller >= 0 && !write_all(to_caller, buffer, static_cast<std::size_t>(got))) {
            ::close(to_caller); // the caller no longer reads: the rest is dropped
            to_caller = -1;
        }
    }
    ::_exit(0);
}

// In the child, in its new session: a pipe from the program to a reader that forwards to
// to_caller. The reader is forked by a process that ends at once, so that it is nobody's
// child. The program's end of the pipe (close-on-exec), or -1 with error set.
int start_reader(int to_caller, long open_max, const ProcessTitle& title, int& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        const pid_t reader = ::_Fork();
        if (reader == 0)
            run_reader(fds[0], to_caller, open_max, title);
        ::_exit(reader < 0 ? 1 : 0);
    }
    error = middle < 0 ? errno : EAGAIN;
    ::close(fds[0]);
    int status = 0;
    if (middle < 0 || wait_for_child(middle, status, 0) != middle || status != 0) {
        ::close(fds[1]);
        return -1;
    }
    return lift_in_child(fds[1]);
}

// In the child: its group or session as plan says, and the descriptor that becomes its
// standard output (-1 to keep it); false with error set when that fails.
bool enter_grouping(const ChildPlan& plan, int& output_fd, int& error)
{
    output_fd = plan.output_fd;
    switch (plan.grouping) {
    case ChildGrouping::own_group:
        if (::setpgid(0, 0) == 0)
            return true;
        error = errno;
        return false;
    case ChildGrouping::own_session:
        if (::setsid() < 0) {
            error = errno;
            return false;
        }
        if (plan.output_fd >= 0)
            output_fd = start_reader(plan.output_fd, plan.open_max, plan.reader_title, error);
        return output_fd >= 0 || plan.output_fd < 0;
    case ChildGrouping::callers:
        break;
    }
    return true;
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan)
{
    reset_signals();
    int error = ENOENT;
    int output_fd = -1;
    if (!enter_grouping(plan, output_fd, error)) {
        // error tells why
    } else if (output_fd >= 0 && ::dup2(output_fd, STDOUT_FILENO) < 0) {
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

// In a forked child: the pipe moved to FORKED_CHILD_PIPE, closed at exec, and every other
// descriptor above the standard streams closed.
bool keep_only_standard_and(int pipe, long open_max)
{
    if (pipe != FORKED_CHILD_PIPE && ::dup2(pipe, FORKED_CHILD_PIPE) < 0)
        return false;
    if (::fcntl(FORKED_CHILD_PIPE, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    if (::close_range(FORKED_CHILD_PIPE + 1, ~0U, 0) == 0)
        return true;
    for (long fd = FORKED_CHILD_PIPE + 1; fd < open_max; ++fd)
        ::close(static_cast<int>(fd));
    return true;
}

// The forked child: its own signals, group and descriptors first, then body.
[[noreturn]] void run_forked_child(const ForkedChildBody& body, int pipe, bool own_group,
                                   long open_max)
{
    reset_signals();
    int status = 127;
    if ((!own_group || ::setpgid(0, 0) == 0) && keep_only_standard_and(pipe, open_max)) {
        try {
            status = body(FORKED_CHILD_PIPE);
        } catch (...) {
            // Nothing may unwind into the code that forked it.
        }
    }
    ::_exit(status);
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

// Reads the state and the process group from the text of /proc/<pid>/stat.
bool read_stat_fields(const char* text, char& state, long& group)
{
    const char* name_end = std::strrchr(text, ')');
    long parent = 0;
    return name_end && std::sscanf(name_end + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

// The group of the process named by a folder of /proc, when it is still running.
bool live_group_of(const char* pid_text, long& group)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return false; // gone meanwhile
    char text[512];
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0)
        return false;
    text[got] = '\0';
    char state = 0;
    return read_stat_fields(text, state, group) && state != 'Z' && state != 'X';
}

} // namespace

bool spawn_child(const std::string& program, const std::vector<std::string>& args,
                 FileDescriptor* output, ChildGrouping grouping, pid_t& pid, int& exec_error,
                 FileDescriptor* exec_report)
{
    if (program.empty() || program[0] != '/')
        return false;
    ChildPlan plan(program, args);
    FileDescriptor output_write, error_read, error_write;
    if ((output && !make_pipe(*output, output_write)) || !make_pipe(error_read, error_write))
        return false;
    plan.output_fd = output_write.get();
    plan.error_fd = error_write.get();
    plan.grouping = grouping;
    if (output && grouping == ChildGrouping::own_session)
        plan.reader_title = reader_title_of(program);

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
    if (exec_report) {
        // The child's own set-up before its exec may take long on a busy machine.
        *exec_report = std::move(error_read);
        exec_error = 0;
        return true;
    }
    exec_error = read_exec_error(error_read);
    return true;
}

int exec_report_of(FileDescriptor& exec_report)
{
    if (!exec_report.valid())
        return 0;
    const int flags = ::fcntl(exec_report.get(), F_GETFL);
    if (flags < 0 || ::fcntl(exec_report.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return 0;
    return read_exec_error(exec_report);
}

bool fork_child(const ForkedChildBody& body, FileDescriptor& output, bool own_group, pid_t& pid)
{
    FileDescriptor output_write;
    if (!make_pipe(output, output_write))
        return false;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // No signal handler of this process may run in the child before its dispositions
    // are reset: the handlers write to what this process watches.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0)
        run_forked_child(body, output_write.get(), own_group, open_max);
    if (pid > 0 && own_group)
        ::setpgid(pid, pid); // also here, so that a signal to the group never misses it
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid > 0;
}

pid_t wait_for_child(pid_t pid, int& status, int options)
{
    pid_t result;
    do
        result = ::waitpid(pid, &status, options);
    while (result < 0 && errno == EINTR);
    return result;
}

int exit_code_of(int status)
{
    return WIFEXITED(status)     ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : -1;
}

int open_exit_descriptor(pid_t pid)
{
    // The header of glibc 2.36 declares pidfd_open without C linkage.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool group_exists(pid_t pgid)
{
    return !(::kill(-pgid, 0) != 0 && errno == ESRCH);
}

bool read_live_groups(std::unordered_set<pid_t>& groups)
{
    groups.clear();
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return false;
    while (const dirent* entry = ::readdir(folder)) {
        long group = 0;
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            live_group_of(entry->d_name, group))
            groups.insert(static_cast<pid_t>(group));
    }
    ::closedir(folder);
    return true;
}

} // namespace orvantis
