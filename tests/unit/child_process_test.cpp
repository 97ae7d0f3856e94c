// Children followed on an I/O service: when a start completes, what it leaves running,
// the process groups of scripts with their bounds, and children forked to run a function
// (what they keep of this process), with bounds of milliseconds.
#include "log/StatusCodes.hpp"
#include "test_support.hpp"
#include "util/ChildProcess.hpp"
#include "util/ChildSpawn.hpp"
#include "util/ProcessGroupScan.hpp"
#include "util/ProcessUtil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using orvantis::ChildProcess;
using orvantis::ProcessUtil;
using orvantis::RunningChild;
using test_support::read_file;
using test_support::TempFolder;

namespace {

typedef std::chrono::steady_clock Clock;
const std::chrono::milliseconds MS(1);

// The threads of this process.
int thread_count()
{
    int count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it)
        ++count;
    return count;
}

class ChildRun : public ::testing::Test {
protected:
    ChildRun() : io_service(new boost::asio::io_service) {}
    ~ChildRun() override
    {
        // Children of this process that a failed case left running.
        for (const pid_t pid : children)
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }

    // Runs the shell text body as options say; the outcome comes into outcomes.
    void run_shell(const std::string& body, const ChildProcess::Options& options)
    {
        started_at = Clock::now();
        ProcessUtil::execute(
            *io_service, "/bin/sh", {"-c", body}, options,
            [this](const ChildProcess::Outcome& outcome) {
                outcomes.push_back(outcome);
                completed_at = Clock::now();
            },
            &child);
    }
    // Forks this process to run body as options say; the outcome comes into outcomes.
    void run_forked(const orvantis::ForkedChildBody& body, const ChildProcess::Options& options)
    {
        started_at = Clock::now();
        ChildProcess::fork(*io_service, body, options,
                           [this](const ChildProcess::Outcome& outcome) {
                               outcomes.push_back(outcome);
                               completed_at = Clock::now();
                           });
    }
    // Runs handlers until done() holds, for at most five seconds; a timer ticks every
    // millisecond meanwhile, and ticks counts its turns.
    template <class Done>
    bool run_until(Done done, std::chrono::seconds within = std::chrono::seconds(5))
    {
        const auto deadline = Clock::now() + within;
        boost::asio::steady_timer ticker(*io_service);
        std::function<void()> tick = [&] {
            ticker.expires_after(MS);
            ticker.async_wait([&](const boost::system::error_code& error) {
                if (!error) {
                    ++ticks;
                    tick();
                }
            });
        };
        tick();
        bool held = false;
        while (!(held = done()) && Clock::now() < deadline) {
            io_service->restart();
            io_service->run_one_for(std::chrono::milliseconds(5));
        }
        ticker.cancel();
        io_service->restart();
        io_service->poll();
        return held;
    }
    // The pid of a child of this process that its script wrote into the file name; on a
    // busy machine the script may write it well after its start.
    pid_t recorded_child(const std::string& name)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        std::string line;
        while ((line = read_file(folder / name)).empty() || line.back() != '\n') {
            if (Clock::now() >= deadline)
                throw std::runtime_error("no pid in " + name);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const pid_t pid = std::stoi(line);
        children.push_back(pid);
        return pid;
    }
    std::chrono::milliseconds waited() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(completed_at - started_at);
    }

    std::unique_ptr<boost::asio::io_service> io_service;
    TempFolder folder;
    RunningChild child;
    std::vector<ChildProcess::Outcome> outcomes;
    Clock::time_point started_at;
    Clock::time_point completed_at;
    int ticks = 0;
    std::vector<pid_t> children;
};

TEST_F(ChildRun, AProgramThatStaysInTheForegroundIsLeftAtTheBoundWhileTheLoopServes)
{
    ChildProcess::Options options;
    options.bound = 200 * MS;
    const int threads = thread_count();
    run_shell("echo $$ > '" + (folder / "pid") + "'; echo waiting; exec sleep 30", options);
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    const ChildProcess::Outcome& outcome = outcomes.front();
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, -1);
    EXPECT_EQ(outcome.output, "waiting\n");
    EXPECT_GE(waited(), options.bound);
    EXPECT_GT(ticks, 20) << "other handlers ran while the child was followed";
    EXPECT_TRUE(child.running());
    EXPECT_EQ(thread_count(), threads) << "no thread follows it";

    const pid_t pid = recorded_child("pid");
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(run_until([&] { return !child.running(); })) << "reaped when it ends";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "no zombie left";
}

TEST_F(ChildRun, AnEndedProgramCompletesWhenItsOutputIsClosedOrQuietForTheGrace)
{
    const struct {
        const char* name;
        std::string body;
        std::string output;
        int status;
    } cases[] = {
        {"output closed at the end", "echo one; echo two; exit 4", "one\ntwo\n", 4},
        {"output held by what it left running", "(sleep 0.4; echo late) & echo started",
         "started\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        ChildProcess::Options options;
        options.exit_grace = 50 * MS;
        run_shell(c.body, options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes.front().output, c.output);
        EXPECT_EQ(outcomes.front().exit_status, c.status);
        EXPECT_FALSE(outcomes.front().timed_out);
        EXPECT_LT(waited(), options.bound);
        ASSERT_TRUE(run_until([&] { return !child.running(); })) << "drained to the end";
    }
}

TEST_F(ChildRun, AGroupHasEndedWhenEveryMemberHas)
{
    ChildProcess::Options options;
    options.own_group = true;
    options.group_scan_interval = 100 * MS;
    const std::string marker = folder / "member";
    run_shell("(sleep 0.3; echo ended > '" + marker + "') & exit 0", options);
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    EXPECT_EQ(read_file(marker), "ended\n") << "the leader's exit is not the group's end";
    EXPECT_EQ(outcomes.front().exit_status, 0);
    EXPECT_FALSE(outcomes.front().timed_out);
}

TEST_F(ChildRun, AGroupPastItsBoundGetsSigtermThenSigkill)
{
    const struct {
        const char* name;
        const char* trap;
        int status;
        const char* marker;
    } cases[] = {
        {"it ends on SIGTERM", "trap 'echo term > marker; exit 3' TERM", 3, "term\n"},
        {"it ignores SIGTERM", "trap '' TERM", 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        ChildProcess::Options options;
        options.own_group = true;
        // Time for the shell to set its trap, also at the idle policy on a busy machine.
        options.bound = 2000 * MS;
        options.kill_wait = 200 * MS;
        run_shell(std::string("cd '") + folder.path().string() +
                      "'; rm -f marker; echo $$ > pid; " + c.trap + "; sleep 30 & sleep 30 & wait",
                  options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        const pid_t group = std::stoi(read_file(folder / "pid"));
        EXPECT_TRUE(outcomes.front().timed_out);
        EXPECT_EQ(outcomes.front().exit_status, c.status);
        EXPECT_EQ(read_file(folder / "marker"), c.marker);
        EXPECT_TRUE(test_support::group_ends_within(group, 5000 * MS))
            << "nothing of the group runs";
    }
}

TEST_F(ChildRun, WhenItsServiceGoesAGroupGetsSigtermAndAProgramIsLeftRunning)
{
    ChildProcess::Options group;
    group.own_group = true;
    run_shell("cd '" + folder.path().string() +
                  "'; trap 'echo term > marker; exit 1' TERM; sleep 30 & echo $! > member;"
                  " echo $$ > group; wait",
              group);
    RunningChild program;
    ProcessUtil::execute(
        *io_service, "/bin/sh", {"-c", "echo $$ > '" + (folder / "program") + "'; exec sleep 30"},
        ChildProcess::Options(), [](const ChildProcess::Outcome&) {}, &program);
    // The member runs sleep (a signal before its exec could meet the shell's trap).
    ASSERT_TRUE(run_until([&] {
        const std::string member = read_file(folder / "member");
        return !read_file(folder / "group").empty() && !read_file(folder / "program").empty() &&
               !member.empty() && read_file("/proc/" + member.substr(0, member.size() - 1) +
                                            "/comm") == "sleep\n";
    }));
    const pid_t group_pid = recorded_child("group");
    const pid_t program_pid = recorded_child("program");
    io_service.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (read_file(folder / "marker").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10 * MS);
    EXPECT_EQ(read_file(folder / "marker"), "term\n");
    EXPECT_TRUE(outcomes.empty()) << "no completion after its service has gone";
    EXPECT_EQ(::waitpid(program_pid, nullptr, WNOHANG), 0) << "left as it is";
    ::waitpid(group_pid, nullptr, 0);
    // The rest of the group on its way out.
    EXPECT_TRUE(test_support::group_ends_within(group_pid, 2000 * MS));
}

// The target of the link /proc/<pid>/fd/<fd>, or empty.
std::string descriptor_target(const std::string& pid, const std::string& fd)
{
    char target[256];
    const std::string link = "/proc/" + pid + "/fd/" + fd;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// The descriptors of process pid, by their targets.
std::vector<std::string> descriptors_of(const std::string& pid)
{
    std::vector<std::string> targets;
    DIR* folder = ::opendir(("/proc/" + pid + "/fd").c_str());
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr)
        if (entry->d_name[0] != '.')
            targets.push_back(descriptor_target(pid, entry->d_name));
    if (folder)
        ::closedir(folder);
    return targets;
}

long stat_field(const std::string& pid, int n);

// The process outside pid's session that holds the pipe of pid's standard output (the
// program's own children, a sleep between two writes, hold it too), or empty.
std::string pipe_peer_of(pid_t pid)
{
    const std::string own = std::to_string(pid);
    const std::string pipe = descriptor_target(own, "1");
    std::string peer;
    DIR* folder = ::opendir("/proc");
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' || name == own || stat_field(name, 6) == pid)
            continue;
        for (const std::string& target : descriptors_of(name))
            if (target == pipe)
                peer = name;
    }
    ::closedir(folder);
    return peer;
}

// Field n (1 for the pid) of /proc/<pid>/stat, counted after the command name.
long stat_field(const std::string& pid, int n)
{
    const std::string text = read_file("/proc/" + pid + "/stat");
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= n && rest >> field; ++i) {
    }
    return field.empty() || n < 3 ? -1 : std::atol(field.c_str());
}

// Whether process pid runs (exists and is no zombie).
bool runs(const std::string& pid)
{
    const std::string text = read_file("/proc/" + pid + "/stat");
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

// The signals that process pid ignores (SigIgn of its status).
unsigned long long ignored_signals(const std::string& pid)
{
    std::istringstream status(read_file("/proc/" + pid + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigIgn:") == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST_F(ChildRun, AProgramInASessionOfItsOwnWritesThroughAReaderThatOutlivesItsFollower)
{
    ChildProcess::Options options;
    options.own_session = true;
    options.bound = 1000 * MS; // time for the shell to write its first lines on a busy machine
    // It writes a line every 10 ms and would end at the first write that fails.
    run_shell("echo $$ > '" + (folder / "pid") +
                  "'; cut -d' ' -f5,6 /proc/$$/stat; while echo tick; do sleep 0.01; done",
              options);
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    EXPECT_TRUE(outcomes.front().timed_out);
    const pid_t pid = recorded_child("pid");
    const std::string own = std::to_string(pid);
    EXPECT_EQ(outcomes.front().output.substr(0, outcomes.front().output.find('\n')),
              own + " " + own)
        << "it leads a group and a session of its own";

    const std::string reader = pipe_peer_of(pid);
    ASSERT_FALSE(reader.empty()) << "a reader holds its pipe";
    EXPECT_EQ(read_file("/proc/" + reader + "/comm"),
              std::string(orvantis::START_READER_NAME) + "\n");
    std::string cmdline = read_file("/proc/" + reader + "/cmdline");
    cmdline.erase(cmdline.find_last_not_of('\0') + 1);
    EXPECT_EQ(cmdline, orvantis::get_selfpath().substr(orvantis::get_selfpath().rfind('/') + 1) +
                           ": start-output of" + '\0' + "/bin/sh")
        << "its command line says what it is";
    EXPECT_EQ(stat_field(reader, 6), std::stol(reader)) << "the reader leads a session of its own";
    EXPECT_NE(stat_field(reader, 4), static_cast<long>(pid)) << "it is not the program's child";
    EXPECT_NE(stat_field(reader, 4), static_cast<long>(::getpid()));
    const unsigned long long wanted =
        (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1)) | (1ULL << (SIGPIPE - 1));
    EXPECT_EQ(ignored_signals(reader) & wanted, wanted);
    const std::vector<std::string> held = descriptors_of(reader);
    EXPECT_LE(held.size(), 2u) << "the two pipes at most, and once nobody reads its own alone";
    for (const std::string& target : held)
        EXPECT_EQ(target.compare(0, 5, "pipe:"), 0) << target;

    // The follower goes, as when the daemon ends: the program writes on.
    io_service.reset();
    std::this_thread::sleep_for(300 * MS);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "its writes never failed";
    EXPECT_TRUE(runs(reader));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (runs(reader) && Clock::now() < deadline)
        std::this_thread::sleep_for(10 * MS);
    EXPECT_FALSE(runs(reader)) << "the reader ends with the program's side of its pipe";
}

TEST_F(ChildRun, EndSessionEndsTheGroupOfAChildInASessionOfItsOwnThatStillRuns)
{
    const struct {
        const char* name;
        const char* trap;
        bool past_kill_wait;
    } cases[] = {{"it ends at SIGTERM", "", false}, {"it ignores SIGTERM", "trap '' TERM; ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess::Options options;
        options.own_session = true;
        options.bound = 100 * MS;
        // Time for a shell to end and be reaped on a busy machine, where a process killed in
        // the midst of an exec may wait for the disk first.
        options.kill_wait = 5000 * MS;
        outcomes.clear();
        ::unlink((folder / "member").c_str());
        run_shell(std::string(c.trap) + "sleep 30 & echo $! > '" + (folder / "member") +
                      "'; echo started; while :; do sleep 0.01; done",
                  options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        ASSERT_TRUE(child.running());
        // On a busy machine the bound may come before the shell has run its first line.
        const auto started = Clock::now() + std::chrono::seconds(10);
        while (read_file(folder / "member").empty() && Clock::now() < started)
            std::this_thread::sleep_for(10 * MS);
        const std::string member = read_file(folder / "member");
        const std::string member_pid = member.substr(0, member.size() - 1);
        const boost::shared_ptr<ChildProcess> follower = child.follower();
        ASSERT_TRUE(follower);
        bool ended = false;
        const Clock::time_point asked = Clock::now();
        Clock::time_point ended_at;
        bool running_then = true;
        ASSERT_TRUE(follower->end_session([&] {
            ended = true;
            ended_at = Clock::now();
            running_then = child.running();
        }));
        EXPECT_FALSE(follower->end_session([] {})) << "once";
        EXPECT_FALSE(ended) << "on a later turn";
        ASSERT_TRUE(run_until([&] { return ended; }, std::chrono::seconds(15)));
        EXPECT_EQ(ended_at - asked >= options.kill_wait, c.past_kill_wait);
        EXPECT_FALSE(running_then) << "a start that follows is not skipped";
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (runs(member_pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(10 * MS);
        EXPECT_FALSE(runs(member_pid)) << "its group ended with it";
    }
    // Nothing is ended that runs outside a session of its own.
    ::unlink((folder / "pid").c_str());
    run_shell("echo $$ > '" + (folder / "pid") + "'; exec sleep 30", ChildProcess::Options());
    ASSERT_TRUE(run_until([&] { return !read_file(folder / "pid").empty(); }));
    const pid_t pid = recorded_child("pid");
    ASSERT_TRUE(child.follower());
    EXPECT_FALSE(child.follower()->end_session([] {}));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
}

TEST_F(ChildRun, AStartThatCannotRunCompletesOnALaterTurn)
{
    TempFolder other;
    ::chmod(other.path().c_str(), 0777);
    test_support::write_file(other / "program", "#!/bin/sh\necho never\n");
    ::chmod((other / "program").c_str(), 0755);
    const std::string paths[] = {folder / "missing", other / "program", "relative"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<int> results;
        child.mark();
        ProcessUtil::start(
            *io_service, path, [&](int result, const std::string&) { results.push_back(result); },
            &child);
        EXPECT_TRUE(results.empty());
        ASSERT_TRUE(run_until([&] { return !results.empty(); }));
        EXPECT_EQ(results, std::vector<int>{orvantis::VMR_EXECUTE_SHELL_FAILED});
        EXPECT_FALSE(child.running());
    }
}

} // namespace

namespace {

// Writes text to the descriptor, whole.
void write_text(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t written = ::write(fd, text.data() + sent, text.size() - sent);
        if (written <= 0)
            return;
        sent += static_cast<std::size_t>(written);
    }
}

// In a forked child: its descriptors above the standard streams, its signal lines of
// /proc/self/status, what its pipe is, and whether it leads a group of its own.
std::string describe_forked_child(int pipe)
{
    std::string text = "descriptors:";
    DIR* folder = ::opendir("/proc/self/fd");
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > STDERR_FILENO && fd != ::dirfd(folder))
            text += " " + std::to_string(fd);
    }
    if (folder)
        ::closedir(folder);
    // glibc's own signals (from 32 to below SIGRTMIN) cannot be reset, and stay its.
    unsigned long long glibc_own = 0;
    for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number)
        glibc_own |= 1ULL << (signal_number - 1);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "SigBlk") != 0 && line.compare(0, 6, "SigIgn") != 0 &&
            line.compare(0, 6, "SigCgt") != 0)
            continue;
        char shown[32];
        std::snprintf(shown, sizeof shown, "%016llx",
                      std::stoull(line.substr(7), nullptr, 16) & ~glibc_own);
        text += "\n" + line.substr(0, 7) + " " + shown;
    }
    struct stat pipe_status = {};
    const bool fifo = ::fstat(pipe, &pipe_status) == 0 && S_ISFIFO(pipe_status.st_mode);
    const bool closed_at_exec = (::fcntl(pipe, F_GETFD) & FD_CLOEXEC) != 0;
    text += std::string("\npipe:") + (pipe == 3 && fifo && closed_at_exec ? "3" : "?");
    text += std::string("\ngroup:") + (::getpgrp() == ::getpid() ? "own" : "parent's");
    return text;
}

// Signals of this thread while it lives: SIGUSR1 blocked, SIGUSR2 ignored, SIGHUP caught.
class OddSignals {
public:
    OddSignals()
    {
        sigset_t usr1;
        ::sigemptyset(&usr1);
        ::sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR2, &action, &usr2_);
        action.sa_handler = [](int) {};
        ::sigaction(SIGHUP, &action, &hup_);
    }
    ~OddSignals()
    {
        ::sigaction(SIGHUP, &hup_, nullptr);
        ::sigaction(SIGUSR2, &usr2_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    OddSignals(const OddSignals&) = delete;
    OddSignals& operator=(const OddSignals&) = delete;

private:
    sigset_t mask_;
    struct sigaction usr2_;
    struct sigaction hup_;
};

TEST_F(ChildRun, AForkedChildKeepsOnlyTheStandardStreamsAndItsPipeAndNoSignalOfOurs)
{
    // Descriptors a daemon holds: a file and a socket that an exec would keep.
    const orvantis::FileDescriptor file(::open("/dev/null", O_RDONLY));
    const orvantis::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(file.valid() && socket.valid());
    const OddSignals signals;
    for (const bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "own group" : "this process's group");
        outcomes.clear();
        ChildProcess::Options options;
        options.own_group = own_group;
        run_forked(
            [](int pipe) {
                write_text(pipe, describe_forked_child(pipe));
                return 7;
            },
            options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        const ChildProcess::Outcome& outcome = outcomes.front();
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exit_status, 7);
        EXPECT_EQ(outcome.output, std::string("descriptors: 3\n"
                                              "SigBlk: 0000000000000000\n"
                                              "SigIgn: 0000000000000000\n"
                                              "SigCgt: 0000000000000000\n"
                                              "pipe:3\ngroup:") +
                                      (own_group ? "own" : "parent's"));
    }
}

// A forked child that takes term for SIGTERM, starts a sleep beside it in its group and
// waits for ever.
orvantis::ForkedChildBody wait_beside_a_sleep(sighandler_t term)
{
    return [term](int) {
        ::signal(SIGTERM, term);
        if (::fork() == 0)
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        for (;;)
            ::pause();
        return 0;
    };
}

TEST_F(ChildRun, AForkedChildPastItsBoundHasItsGroupEndedAndAnExceptionEndsItToo)
{
    const struct {
        const char* name;
        orvantis::ForkedChildBody body;
        bool timed_out;
        int status;
    } cases[] = {
        {"it ends on SIGTERM", wait_beside_a_sleep(SIG_DFL), true, 128 + SIGTERM},
        {"it ignores SIGTERM", wait_beside_a_sleep(SIG_IGN), true, 128 + SIGKILL},
        {"it throws", [](int) -> int { throw std::runtime_error("never past the fork"); }, false,
         127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        ChildProcess::Options options;
        options.own_group = true;
        options.bound = 300 * MS; // time for the child to set its disposition on a busy machine
        options.kill_wait = 100 * MS;
        run_forked(c.body, options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes.front().timed_out, c.timed_out);
        EXPECT_EQ(outcomes.front().exit_status, c.status);
    }
}

// While members outlive the leaders of two groups, each is looked at with kill every 5 ms
// and /proc is read at most every 100 ms for both together.
TEST_F(ChildRun, GroupsWhoseLeadersEndedAreScannedAtMostOncePerInterval)
{
    ChildProcess::Options options;
    options.own_group = true;
    options.group_poll = 5 * MS;
    options.group_scan_interval = 100 * MS;
    for (const char* name : {"first", "second"})
        run_shell("(sleep 0.5; echo ended > '" + (folder / name) + "') & exit 0", options);
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(read_file(folder / "first"), "ended\n");
    EXPECT_EQ(read_file(folder / "second"), "ended\n");
    const unsigned long reads =
        boost::asio::use_service<orvantis::ProcessGroupScan>(*io_service).reads();
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, static_cast<unsigned long>(waited() / options.group_scan_interval) + 1)
        << "waited " << waited().count() << " ms";
}

} // namespace
