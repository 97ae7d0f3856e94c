// Ending the processes of an instance through pidfds: each checked again first, SIGTERM,
// SIGKILL after the kill wait, nothing signalled twice, and nothing at all when one of them
// is no longer what was found.
#include "ProgramProcesses.hpp"
#include "test_support.hpp"

#include "instance/InstanceEnd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include <csignal>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test_support::HeldProcess;
using test_support::TempFolder;

namespace {

// Holds its socket as descriptor 3; SIGUSR2 runs /bin/sleep in its place.
const char* const REPLACED = "#!/bin/sh\n"
                             "trap 'exec /bin/sleep 30' USR2\n"
                             "while :; do sleep 1000 3>&- & wait $!; done\n";

// Waits until the process catches the signal (its SigCgt mask has it).
bool catches(pid_t pid, int signal)
{
    for (int tries = 0; tries < 500; ++tries) {
        const std::string status =
            test_support::read_file("/proc/" + std::to_string(pid) + "/status");
        const std::string::size_type at = status.find("SigCgt:");
        if (at != std::string::npos &&
            (std::stoull(status.substr(at + 7), nullptr, 16) >> (signal - 1) & 1) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Ending : public ::testing::Test {
protected:
    Ending() : socket(io_service, udp::endpoint(make_address("127.0.0.1"), 0))
    {
        program = test_support::copy_program(folder, "/bin/sleep", "program");
        holding.socket = socket.native_handle();
        settings.kill_wait = std::chrono::milliseconds(300);
        settings.killed_wait = std::chrono::milliseconds(300);
        settings.step = std::chrono::microseconds(1);
    }
    // The processes of path that hold the socket, as the restart's walk finds them.
    std::vector<InstanceEnd::Target> targets(const std::string& path)
    {
        InstanceSearch search(path, {test_support::inode_of(socket)});
        std::vector<InstanceEnd::Target> found;
        for (const InstanceSearch::Holder& holder : test_support::walk_to_end(search))
            found.push_back({holder, nullptr});
        read = search.program();
        return found;
    }
    // Ends targets of path that hold one of sockets (the socket when none are given), and
    // runs the loop until the report has come.
    InstanceEnd::Report end(const std::string& path, std::vector<InstanceEnd::Target> found,
                            std::vector<ino_t> sockets = {})
    {
        if (sockets.empty())
            sockets = {test_support::inode_of(socket)};
        boost::optional<InstanceEnd::Report> report;
        InstanceEnd::run(io_service, path, read, sockets, std::move(found), settings,
                         "End it:", [&report](const InstanceEnd::Report& done) { report = done; });
        EXPECT_TRUE(test_support::run_handlers_until(io_service, [&] { return bool(report); }));
        return report ? *report : InstanceEnd::Report();
    }

    TempFolder folder;
    boost::asio::io_service io_service;
    udp::socket socket;
    std::string program;
    HeldProcess::Options holding;
    InstanceEnd::Settings settings;
    ProgramFile read;
};

} // namespace

TEST_F(Ending, SigtermEndsTheInstanceAndSigkillComesAfterTheKillWaitToWhatIgnoresIt)
{
    HeldProcess ends({program, "30"}, holding);
    HeldProcess::Options ignoring = holding;
    ignoring.ignore_term = true;
    HeldProcess stays({program, "30"}, ignoring);
    ASSERT_TRUE(ends.runs(program));
    ASSERT_TRUE(stays.runs(program));
    std::vector<InstanceEnd::Target> found = targets(program);
    ASSERT_EQ(found.size(), 2u);

    const auto begun = std::chrono::steady_clock::now();
    const InstanceEnd::Report report = end(program, found);
    EXPECT_EQ(report.refusal, "");
    EXPECT_EQ(report.signalled.size(), 2u);
    EXPECT_EQ(report.survivors, std::vector<pid_t>());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, settings.kill_wait);
    EXPECT_EQ(ends.end_signal(), SIGTERM);
    EXPECT_EQ(stays.end_signal(), SIGKILL);
}

TEST_F(Ending, AProcessThatEndedOrLetGoOfTheSocketMeanwhileIsLeftAndTheOthersAreEnded)
{
    HeldProcess ended({program, "30"}, holding);
    HeldProcess ends({program, "30"}, holding);
    ASSERT_TRUE(ended.runs(program));
    ASSERT_TRUE(ends.runs(program));
    std::vector<InstanceEnd::Target> found = targets(program);
    ASSERT_EQ(found.size(), 2u);
    ended.end();

    const InstanceEnd::Report report = end(program, found);
    EXPECT_EQ(report.refusal, "");
    EXPECT_EQ(report.signalled, std::vector<pid_t>{ends.pid()});
    EXPECT_EQ(ends.end_signal(), SIGTERM);

    // One that no longer holds the socket is no part of the instance any more.
    HeldProcess without({program, "30"}, holding);
    ASSERT_TRUE(without.runs(program));
    found = targets(program);
    ASSERT_EQ(found.size(), 1u);
    udp::socket other(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const InstanceEnd::Report none = end(program, found, {test_support::inode_of(other)});
    EXPECT_EQ(none.signalled, std::vector<pid_t>());
    EXPECT_FALSE(without.ended());
}

TEST_F(Ending, NothingIsSignalledWhenAProcessRunsAnotherProgramNowOrIsStopped)
{
    const std::string script = folder / "replaced";
    test_support::write_file(script, REPLACED);
    ::chmod(script.c_str(), 0755);
    HeldProcess replaced({script}, holding);
    HeldProcess other({program, "30"}, holding);
    ASSERT_TRUE(replaced.runs("/bin/dash") || replaced.runs("/bin/sh"));
    ASSERT_TRUE(other.runs(program));
    std::vector<InstanceEnd::Target> found = targets(script);
    ASSERT_EQ(found.size(), 1u);
    // Its trap is set once the shell catches SIGUSR2.
    ASSERT_TRUE(catches(replaced.pid(), SIGUSR2));
    ASSERT_EQ(::kill(replaced.pid(), SIGUSR2), 0);
    ASSERT_TRUE(replaced.runs("/bin/sleep"));
    InstanceEnd::Report report = end(script, found);
    EXPECT_EQ(report.signalled, std::vector<pid_t>());
    EXPECT_EQ(report.refusal,
              "it runs another program now, process " + std::to_string(replaced.pid()));
    EXPECT_FALSE(replaced.ended());

    found = targets(program);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(::kill(other.pid(), SIGSTOP), 0);
    for (int tries = 0; tries < 200; ++tries) {
        const std::string stat =
            test_support::read_file("/proc/" + std::to_string(other.pid()) + "/stat");
        if (stat.find(") T") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report = end(program, found);
    EXPECT_EQ(report.signalled, std::vector<pid_t>());
    EXPECT_EQ(report.refusal, "it is stopped, process " + std::to_string(other.pid()));
    ::kill(other.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other.ended());
}
