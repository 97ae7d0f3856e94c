// The program rule on real processes, its walk spread over many turns of the loop: a
// program that holds its socket throughout is taken; one whose socket closes, or that runs
// another program, while the walk is in the middle of reading it, or after the walk and
// before the command is decided, is refused.
#include "test_support.hpp"

#include "sender/ProgramRule.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvantis;
using namespace orvantis::update;
using test_support::TempFolder;
using test_support::write_file;

namespace {

// Holds its socket as descriptor 3; SIGUSR1 closes it, SIGUSR2 runs /bin/sleep in its place.
const char* const HOLDER = "#!/bin/sh\n"
                           "trap 'exec 3>&-' USR1\n"
                           "trap 'exec /bin/sleep 30' USR2\n"
                           ": > \"$0.ready\"\n"
                           "while :; do sleep 1000 3>&- & wait $!; done\n";

template <class Done> bool wait_until(Done done)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string link_of(const std::string& path)
{
    char text[256];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Whether this process has folder open.
bool has_open(const std::string& folder)
{
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
        if (link_of(entry.path().string()) == folder)
            return true;
    return false;
}

// Whether the walk reads the process pid, or has ended with it found (its folder kept,
// /proc closed).
bool reading(pid_t pid)
{
    return has_open("/proc/" + std::to_string(pid));
}
bool found_at_end(pid_t pid)
{
    return reading(pid) && !has_open("/proc");
}

// The holder script started in a process group of its own with socket as its descriptor 3;
// the group is killed at scope end.
class Holder {
public:
    Holder(const std::string& script, int socket)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(socket, 3);
            ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ready_ = wait_until([&] { return boost::filesystem::exists(script + ".ready"); });
    }
    ~Holder()
    {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

private:
    pid_t pid_;
    bool ready_;
};

} // namespace

TEST(RuleOnProcesses, AWalkSpreadOverTurnsRefusesWhenTheSocketClosesOrTheProcessRunsExec)
{
    struct Case {
        const char* name;
        int signal; // 0: nothing changes
        bool after_the_walk;
        bool taken;
    };
    const Case cases[] = {{"nothing changes", 0, false, true},
                          {"the socket closes during the walk", SIGUSR1, false, false},
                          {"the process runs /bin/sleep during the walk", SIGUSR2, false, false},
                          {"nothing changes after the walk", 0, true, true},
                          {"the socket closes after the walk", SIGUSR1, true, false},
                          {"the process runs /bin/sleep after the walk", SIGUSR2, true, false}};
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string script = folder / "holder";
    write_file(script, HOLDER);
    ::chmod(script.c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(script + ".ready");
        boost::asio::io_service io_service;
        WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
        std::unique_ptr<Holder> holder;
        {
            // Only the holder keeps the socket: closed there, it is gone.
            boost::asio::ip::udp::socket socket(
                io_service,
                boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            struct stat info;
            ASSERT_EQ(::fstat(socket.native_handle(), &info), 0);
            waiting->sockets = {info.st_ino};
            waiting->sender = socket.local_endpoint();
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC); // the holder's is descriptor 3
            holder.reset(new Holder(script, socket.native_handle()));
        }
        ASSERT_TRUE(holder->ready());
        waiting->command = boost::make_shared<ExchangeCommand>();
        waiting->command->set_action(ACTION_UPSERVICE_REGHOST);
        waiting->program = script;
        waiting->arrived = WaitingCommand::Clock::now();

        ProgramRule::Settings settings;
        // A process or a descriptor a step.
        settings.step = std::chrono::nanoseconds(1);
        settings.least_step = std::chrono::nanoseconds(1);
        // The lookups on the loop, each in a handler of its own: the test changes the
        // process between the walk's end and the lookup after it. The wait's bound is far:
        // a walk a process a step amid a crowded machine's processes takes a while.
        settings.lookups.threaded = false;
        settings.wait_limit = std::chrono::seconds(60);
        std::string refusal = "undecided";
        const boost::shared_ptr<ProgramRule> rule = boost::make_shared<ProgramRule>(
            io_service, settings, [](WaitingCommand&) { return std::string(); },
            [&refusal](const WaitingCommandPtr&, const std::string& why) { refusal = why; });
        rule->start(9139);
        rule->submit(waiting);

        std::size_t turns = 0;
        const auto moment = [&] {
            return c.after_the_walk ? found_at_end(holder->pid()) : reading(holder->pid());
        };
        while (refusal == "undecided" && !moment()) {
            if (io_service.run_one() == 0)
                break;
            ++turns;
        }
        ASSERT_EQ(refusal, "undecided") << "the moment comes before the decision";
        if (c.signal != 0) {
            ::kill(holder->pid(), c.signal);
            const std::string exe = "/proc/" + std::to_string(holder->pid()) + "/exe";
            const std::string descriptor = "/proc/" + std::to_string(holder->pid()) + "/fd/3";
            ASSERT_TRUE(wait_until([&] {
                return c.signal == SIGUSR1 ? !boost::filesystem::exists(descriptor)
                                           : boost::filesystem::equivalent(exe, "/bin/sleep");
            }));
        }
        while (refusal == "undecided" && io_service.run_one() > 0)
            ++turns;
        EXPECT_EQ(refusal.empty(), c.taken) << refusal;
        EXPECT_GT(turns, 3u) << "the walk took turns";
        EXPECT_EQ(rule->walks(), 1u);
    }
}
