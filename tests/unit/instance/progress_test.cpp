// The kernel's evidence that an instance of a program is hung: two samples of its socket
// and of its processes.
#include "ProgramProcesses.hpp"
#include "test_support.hpp"

#include "instance/InstanceSearch.hpp"
#include "instance/ProgressTest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <csignal>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test_support::HeldProcess;
using test_support::TempFolder;

namespace {

const std::chrono::seconds GAP(3);

ProgressTest::Sample sample(std::uint32_t queue, std::uint64_t cpu, std::uint64_t switches,
                            char state = 'S', int seconds = 0)
{
    ProgressTest::Sample taken;
    taken.at = ProgressTest::Clock::time_point() + std::chrono::seconds(seconds);
    taken.socket = 7;
    taken.receive_queue = queue;
    ProgressTest::ProcessSample process;
    process.pid = 100;
    process.read = true;
    process.state = state;
    process.cpu_ticks = cpu;
    process.switches = switches;
    taken.processes.push_back(process);
    return taken;
}

// The holders of socket that run program, as the restart's walk finds them.
std::vector<InstanceSearch::Holder> holders(const std::string& program, udp::socket& socket)
{
    InstanceSearch search(program, {test_support::inode_of(socket)});
    return test_support::walk_to_end(search);
}

// The socket as the kernel lists it.
UdpSocketRow row_of(udp::socket& socket)
{
    UdpSocketRow found;
    std::string error;
    UdpSocketOwner::sockets_on_port(
        socket.local_endpoint().port(),
        [&](const UdpSocketRow& row) {
            if (row.inode == test_support::inode_of(socket))
                found = row;
            return true;
        },
        error);
    return found;
}

} // namespace

TEST(ProgressTest, OnlyNoProgressOfAnyKindInTwoSamplesFarEnoughApartIsAHang)
{
    const ProgressTest::Sample first = sample(900, 50, 12);
    struct Case {
        const char* name;
        ProgressTest::Sample second;
        bool answered;
        const char* why; // empty: hung
    };
    ProgressTest::Sample other_socket = sample(900, 50, 12, 'S', 3);
    other_socket.socket = 8;
    ProgressTest::Sample gone = sample(900, 50, 12, 'S', 3);
    gone.processes[0].read = false;
    ProgressTest::Sample traced = sample(900, 50, 12, 'S', 3);
    traced.processes[0].tracer = 4321;
    ProgressTest::Sample frozen = sample(900, 50, 12, 'S', 3);
    frozen.processes[0].frozen = true;
    const Case cases[] = {
        {"nothing moved", sample(900, 50, 12, 'S', 3), false, ""},
        {"more came, none was read", sample(1800, 50, 12, 'D', 4), false, ""},
        {"too soon", sample(900, 50, 12, 'S', 2), false, "the samples came too close together"},
        {"the probe answered", sample(900, 50, 12, 'S', 3), true, "it answered a probe"},
        {"fewer wait", sample(300, 50, 12, 'S', 3), false,
         "it reads its datagrams: fewer wait in its socket"},
        {"none wait", sample(0, 50, 12, 'S', 3), false,
         "it reads its datagrams: none wait in its socket"},
        {"processor time grows", sample(900, 51, 12, 'S', 3), false,
         "its processor time grows (it may be reading a flood, or spin), process 100"},
        {"it waits and wakes", sample(900, 50, 13, 'S', 3), false,
         "it gives the processor up by itself (it waits and wakes), process 100"},
        {"stopped", sample(900, 50, 12, 'T', 3), false, "it is stopped, process 100"},
        {"stopped by a tracer", sample(900, 50, 12, 't', 3), false, "it is stopped, process 100"},
        {"traced", traced, false, "it is traced, process 100"},
        {"frozen", frozen, false, "its control group is frozen, process 100"},
        {"another socket", other_socket, false,
         "another socket takes the datagrams of its port now"},
        {"ended", gone, false, "a process of it has ended or could not be read, process 100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressTest::why_not_hung(first, c.second, c.answered, GAP), c.why) << c.name;
    EXPECT_EQ(
        ProgressTest::why_not_hung(sample(0, 50, 12), sample(900, 50, 12, 'S', 3), false, GAP),
        "it reads its datagrams: none wait in its socket")
        << "none waited at the first";
}

TEST(ProgressTest, ASleeperWithDatagramsWaitingIsHungAReaderIsNotAndAStoppedOneIsKept)
{
    TempFolder folder;
    const std::string sleeper_file = test_support::copy_program(folder, "/bin/sleep", "sleeper");
    const std::string reader_file = test_support::copy_program(folder, "/bin/cat", "reader");
    boost::asio::io_service io_service;
    udp::socket asleep(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::socket read(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    HeldProcess::Options holding;
    holding.socket = asleep.native_handle();
    HeldProcess sleeper({sleeper_file, "30"}, holding);
    HeldProcess::Options reading;
    reading.socket = read.native_handle();
    reading.as_input = true;
    HeldProcess reader({reader_file}, reading);
    ASSERT_TRUE(sleeper.runs(sleeper_file));
    ASSERT_TRUE(reader.runs(reader_file));
    const auto sleepers = holders(sleeper_file, asleep);
    const auto readers = holders(reader_file, read);
    ASSERT_EQ(sleepers.size(), 1u);
    ASSERT_EQ(readers.size(), 1u);

    udp::socket sender(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const std::string datagram(64, 'x');
    const auto send = [&](udp::socket& to) {
        for (int n = 0; n < 3; ++n)
            sender.send_to(boost::asio::buffer(datagram), to.local_endpoint());
    };
    send(asleep);
    send(read);
    // The reader's datagrams leave its socket as it reads them.
    for (int tries = 0; tries < 200 && row_of(read).receive_queue > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const ProgressTest::Sample asleep_first = ProgressTest::take(row_of(asleep), sleepers);
    const ProgressTest::Sample read_first = ProgressTest::take(row_of(read), readers);
    EXPECT_GT(asleep_first.receive_queue, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(asleep);
    send(read);
    for (int tries = 0; tries < 200 && row_of(read).receive_queue > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto gap = std::chrono::milliseconds(200);
    EXPECT_EQ(ProgressTest::why_not_hung(asleep_first, ProgressTest::take(row_of(asleep), sleepers),
                                         false, gap),
              "");
    EXPECT_NE(ProgressTest::why_not_hung(read_first, ProgressTest::take(row_of(read), readers),
                                         false, gap),
              "");

    ASSERT_EQ(::kill(sleeper.pid(), SIGSTOP), 0);
    ProgressTest::ProcessSample stopped;
    for (int tries = 0; tries < 200 && stopped.state != 'T'; ++tries) {
        stopped = ProgressTest::read(sleeper.pid(), *sleepers[0].folder);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ProgressTest::why_kept(stopped),
              "it is stopped, process " + std::to_string(sleeper.pid()));
}
