// Children followed on an I/O service: when a start completes, what it leaves running,
// and the process groups of scripts with their bounds, with bounds of milliseconds.
#include "log/StatusCodes.hpp"
#include "test_support.hpp"
#include "util/ChildProcess.hpp"
#include "util/ChildSpawn.hpp"
#include "util/ProcessUtil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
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
    // Runs handlers until done() holds, for at most five seconds; a timer ticks every
    // millisecond meanwhile, and ticks counts its turns.
    template <class Done> bool run_until(Done done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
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
    // The pid of a child of this process that its script wrote into the file name.
    pid_t recorded_child(const std::string& name)
    {
        const pid_t pid = std::stoi(read_file(folder / name));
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
        options.bound = 100 * MS;
        options.kill_wait = 200 * MS;
        run_shell(std::string("cd '") + folder.path().string() +
                      "'; rm -f marker; echo $$ > pid; " + c.trap + "; sleep 30 & sleep 30 & wait",
                  options);
        ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
        const pid_t group = std::stoi(read_file(folder / "pid"));
        EXPECT_TRUE(outcomes.front().timed_out);
        EXPECT_EQ(outcomes.front().exit_status, c.status);
        EXPECT_EQ(read_file(folder / "marker"), c.marker);
        EXPECT_FALSE(orvantis::group_has_live_members(group)) << "nothing of the group runs";
    }
}

TEST_F(ChildRun, WhenItsServiceGoesAGroupGetsSigtermAndAProgramIsLeftRunning)
{
    ChildProcess::Options group;
    group.own_group = true;
    run_shell("cd '" + folder.path().string() +
                  "'; trap 'echo term > marker; exit 1' TERM; echo $$ > group; sleep 30 & wait",
              group);
    RunningChild program;
    ProcessUtil::execute(
        *io_service, "/bin/sh", {"-c", "echo $$ > '" + (folder / "program") + "'; exec sleep 30"},
        ChildProcess::Options(), [](const ChildProcess::Outcome&) {}, &program);
    ASSERT_TRUE(run_until([&] {
        return boost::filesystem::exists(folder / "group") &&
               boost::filesystem::exists(folder / "program");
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
    EXPECT_FALSE(orvantis::group_has_live_members(group_pid));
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
