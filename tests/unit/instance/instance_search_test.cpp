// The walk for every process of a program that holds the socket of its port: the program
// rule's test of each process, and its descriptors read in steps.
#include "ProgramProcesses.hpp"
#include "test_support.hpp"

#include "instance/InstanceSearch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test_support::HeldProcess;
using test_support::TempFolder;

namespace {

// Walks to the end, in steps of a microsecond: a visit spans many of them.
std::vector<pid_t> holders_of(InstanceSearch& search)
{
    std::vector<pid_t> pids;
    for (const InstanceSearch::Holder& holder :
         test_support::walk_to_end(search, std::chrono::microseconds(1)))
        pids.push_back(holder.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace

TEST(InstanceSearch, EveryProcessOfTheProgramThatHoldsTheSocketIsFoundAndNoOther)
{
    TempFolder folder;
    const std::string program = test_support::copy_program(folder, "/bin/sleep", "program");
    const std::string other = test_support::copy_program(folder, "/bin/sleep", "other");
    boost::asio::io_service io_service;
    udp::socket socket(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::socket elsewhere(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    HeldProcess::Options holding;
    holding.socket = socket.native_handle();
    HeldProcess::Options holding_elsewhere;
    holding_elsewhere.socket = elsewhere.native_handle();

    HeldProcess first({program, "30"}, holding);
    HeldProcess second({program, "30"}, holding);
    HeldProcess without({program, "30"}, holding_elsewhere);
    HeldProcess of_another_file({other, "30"}, holding);
    for (const HeldProcess* process : {&first, &second, &without})
        ASSERT_TRUE(process->runs(program));
    ASSERT_TRUE(of_another_file.runs(other));

    InstanceSearch search(program, {test_support::inode_of(socket)});
    std::vector<pid_t> expected = {first.pid(), second.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(holders_of(search), expected);
    EXPECT_EQ(search.reason(), "");
    for (const InstanceSearch::Holder& holder : search.holders()) {
        EXPECT_EQ(holder.socket, test_support::inode_of(socket));
        EXPECT_EQ(holder.executable, test_support::identity_of(program));
        EXPECT_EQ(holder.real, ::getuid());
        ProcessStat stat;
        EXPECT_TRUE(holder.folder->read_stat(stat)) << "the folder of the process stays open";
    }

    // The program's file replaced: the processes run what was removed, not the program.
    InstanceSearch after_nothing(folder / "missing", {test_support::inode_of(socket)});
    EXPECT_EQ(holders_of(after_nothing), std::vector<pid_t>());
    EXPECT_NE(after_nothing.reason(), "");
    ASSERT_EQ(::unlink(program.c_str()), 0);
    test_support::copy_program(folder, "/bin/sleep", "program");
    InstanceSearch replaced(program, {test_support::inode_of(socket)});
    EXPECT_EQ(holders_of(replaced), std::vector<pid_t>());
}
