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

// Two kinds of evidence are tested here: samples built by hand, which drive the rules without
// waiting, and samples taken from real child processes and the kernel's row of their socket. A
// verdict comes from two calls in order. why_not_hung looks for progress between a first and a
// latest sample, and only when it returns an empty string does why_not_yet say whether the time
// between them is long enough. An empty answer from both means hung. GAP is the least distance the
// hand-built cases need between two samples, SPAN the longer one for a full or dropping queue.
const std::chrono::seconds GAP(3);
const std::chrono::seconds SPAN(30);
// The receive buffer of the hand-built samples. The tables need it as the mark that FULL exceeds,
// so its relation to the memory in a sample matters more than its size.
const std::uint32_t BUFFER = 212992;

// One process, pid 100, on socket 7. The defaults give a sleeping process at second 0, so a case
// names just what differs from that.
ProgressTest::Sample sample(std::uint32_t queue, std::uint64_t cpu, std::uint64_t switches,
                            char state = 'S', int seconds = 0)
{
    ProgressTest::Sample taken;
    // Counts from the clock's epoch instead of now, so a case sets the distance of two samples
    // exactly and no test has to sleep for it.
    taken.at = ProgressTest::Clock::time_point() + std::chrono::seconds(seconds);
    taken.socket = 7;
    // The same number serves as waiting datagrams and as memory, which keeps the two in step: a
    // queue that shrinks also uses less memory.
    taken.receive_queue = queue;
    taken.receive_memory = queue;
    taken.receive_buffer = BUFFER;
    ProgressTest::ProcessSample process;
    process.pid = 100;
    process.read = true;
    process.state = state;
    process.cpu_ticks = cpu;
    process.switches = switches;
    taken.processes.push_back(process);
    return taken;
}

// A sample at seconds with the queue's memory and the drops so far, of a process that
// used cpu ticks and made switches voluntary switches.
ProgressTest::Sample memory_sample(int seconds, std::uint32_t memory, std::uint32_t drops,
                                   std::uint64_t cpu = 50, std::uint64_t switches = 12)
{
    // The memory goes in as the queue too. So a step from FULL to 900 also reads as fewer
    // datagrams waiting, which the last case of the table below relies on.
    ProgressTest::Sample taken = sample(memory, cpu, switches, 'S', seconds);
    taken.drops = drops;
    return taken;
}

// What the samples prove, as a restart takes them: why the instance is not hung, else why
// that is not known yet, else that it is hung.
std::string proven(const ProgressTest::Sample& first, const ProgressTest::Sample& latest,
                   bool answered = false)
{
    // Progress is asked for first because it outranks the wait. With drops growing from 7 to 900
    // by second 12 the span is still short, but one more processor tick already settles that the
    // process is not hung.
    const std::string why = ProgressTest::why_not_hung(first, latest, answered, GAP);
    if (!why.empty())
        return why;
    // Reached only when no progress was found, so an empty answer here leaves nothing against a
    // hang. The prefix tells a verdict that is put off from one that is refused.
    const std::string not_yet = ProgressTest::why_not_yet(first, latest, SPAN);
    return not_yet.empty() ? "hung" : "not yet:" + not_yet;
}

// The holders of socket that run program, as the restart's walk finds them.
std::vector<InstanceSearch::Holder> holders(const std::string& program, udp::socket& socket)
{
    // The search ends with this function, while the holders go on to the caller with the open
    // folder of their process, which take() and read() use later.
    InstanceSearch search(program, {test_support::inode_of(socket)});
    return test_support::walk_to_end(search);
}

// The socket as the kernel gives it a datagram sent to it, with its memory.
UdpSocketRow row_of(udp::socket& socket)
{
    UdpSocketRow found;
    bool taken = false;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::socket_receiving(udp::endpoint(make_address("127.0.0.1"), 9139),
                                                 socket.local_endpoint(), found, taken, error));
    EXPECT_TRUE(taken);
    return found;
}

} // namespace

TEST(ProgressTest, OnlyNoProgressOfAnyKindInTwoSamplesFarEnoughApartIsAHang)
{
    // The baseline: 900 waiting, 50 ticks, 12 switches, at second 0. The second samples are mostly
    // at second 3, exactly GAP, which is enough; the one at second 2 is too soon.
    const ProgressTest::Sample first = sample(900, 50, 12);
    struct Case {
        const char* name;
        ProgressTest::Sample second;
        bool answered;
        const char* why; // empty: hung
    };
    // These four are the unmoved sample with one field changed, so the reason that comes back can
    // stem from that field alone.
    ProgressTest::Sample other_socket = sample(900, 50, 12, 'S', 3);
    other_socket.socket = 8;
    ProgressTest::Sample gone = sample(900, 50, 12, 'S', 3);
    gone.processes[0].read = false;
    ProgressTest::Sample traced = sample(900, 50, 12, 'S', 3);
    traced.processes[0].tracer = 4321;
    ProgressTest::Sample frozen = sample(900, 50, 12, 'S', 3);
    frozen.processes[0].frozen = true;
    // The smallest step counts as progress: 51 ticks after 50, or 13 switches after 12. A queue
    // that grows from 900 to 1800 does not, since arrivals say nothing about reading, and neither
    // does state D.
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
    // The reverse of the case with none waiting at the second sample: an empty queue at the first
    // one is enough to refuse a hang, although 900 wait by the second.
    EXPECT_EQ(
        ProgressTest::why_not_hung(sample(0, 50, 12), sample(900, 50, 12, 'S', 3), false, GAP),
        "it reads its datagrams: none wait in its socket")
        << "none waited at the first";
}

TEST(ProgressTest, AFullOrDroppingQueueProvesAHangOnlyAfterTheLongerSpanWithoutProgress)
{
    // 212992 + 832 = 213824, which is above the receive buffer that sample() sets, so a sample
    // with this memory counts as full.
    const std::uint32_t FULL = BUFFER + 832;
    // The part before the first colon comes from proven(), the rest from why_not_yet, where the 30
    // s is the SPAN passed in.
    const std::string FULL_WAIT =
        "not yet:its socket's queue is full: it is hung only after 30 s without progress";
    const std::string DROP_WAIT =
        "not yet:its socket drops datagrams: it is hung only after 30 s without progress";
    struct Case {
        const char* name;
        ProgressTest::Sample first;
        ProgressTest::Sample latest;
        bool answered;
        std::string proven;
    };
    // One full sample of the two is enough for the longer wait. For drops the growth counts, not
    // the total: 7 then 7 is hung at 3 s, while 7 then 90 has to wait. The span is inclusive, so
    // 29 s is not yet and 30 s is hung. Progress inside the span gives its own reason instead of
    // the wait.
    const Case cases[] = {
        {"neither full nor dropping", memory_sample(0, 900, 0), memory_sample(3, 900, 0), false,
         "hung"},
        {"full at the first sample", memory_sample(0, FULL, 0), memory_sample(3, FULL, 0), false,
         FULL_WAIT},
        {"full at the second sample", memory_sample(0, 900, 0), memory_sample(3, FULL, 0), false,
         FULL_WAIT},
        {"drops grew", memory_sample(0, BUFFER, 7), memory_sample(3, BUFFER, 90), false, DROP_WAIT},
        {"dropped before, none since", memory_sample(0, 900, 7), memory_sample(3, 900, 7), false,
         "hung"},
        {"drops grew, 29 s without progress", memory_sample(0, BUFFER, 7),
         memory_sample(29, BUFFER, 4000), false, DROP_WAIT},
        {"drops grew, 30 s without progress", memory_sample(0, BUFFER, 7),
         memory_sample(30, BUFFER, 4000), false, "hung"},
        {"full, 30 s without progress", memory_sample(0, FULL, 0), memory_sample(31, FULL, 0),
         false, "hung"},
        {"drops grew, processor time within the 30 s", memory_sample(0, BUFFER, 7),
         memory_sample(12, BUFFER, 900, 51), false,
         "its processor time grows (it may be reading a flood, or spin), process 100"},
        {"drops grew, it woke within the 30 s", memory_sample(0, BUFFER, 7),
         memory_sample(9, BUFFER, 900, 50, 13), false,
         "it gives the processor up by itself (it waits and wakes), process 100"},
        {"full, a probe answered within the 30 s", memory_sample(0, FULL, 0),
         memory_sample(6, FULL, 0), true, "it answered a probe"},
        {"full, fewer wait within the 30 s", memory_sample(0, FULL, 0), memory_sample(6, 900, 0),
         false, "it reads its datagrams: fewer wait in its socket"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proven(c.first, c.latest, c.answered), c.proven) << c.name;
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
    // The child gets the descriptor but sleep never reads it, so what is sent to the socket stays
    // queued. Its 30 seconds are meant to outlast the test.
    HeldProcess sleeper({sleeper_file, "30"}, holding);
    HeldProcess::Options reading;
    reading.socket = read.native_handle();
    // cat copies its standard input, so with the socket there it takes the datagrams out as they
    // come.
    reading.as_input = true;
    HeldProcess reader({reader_file}, reading);
    // The search matches processes by the file they run, so both children must already run their
    // program before the holders are looked up.
    ASSERT_TRUE(sleeper.runs(sleeper_file));
    ASSERT_TRUE(reader.runs(reader_file));
    const auto sleepers = holders(sleeper_file, asleep);
    const auto readers = holders(reader_file, read);
    // take() is to judge exactly this process, and the end of the test indexes the first holder.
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
    // Taken once the reader's queue has drained or the tries have run out, while the sleeper's
    // three datagrams still wait. Without datagrams waiting at this first sample the sleeper could
    // not be found hung.
    const ProgressTest::Sample asleep_first = ProgressTest::take(row_of(asleep), sleepers);
    const ProgressTest::Sample read_first = ProgressTest::take(row_of(read), readers);
    EXPECT_GT(asleep_first.receive_queue, 0u);
    // Longer than the 200 ms gap asked for below, so the second samples are not refused as too
    // close together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // More datagrams between the samples: the sleeper's queue grows, which is no progress, and the
    // reader is made to wake and read.
    send(asleep);
    send(read);
    for (int tries = 0; tries < 200 && row_of(read).receive_queue > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto gap = std::chrono::milliseconds(200);
    EXPECT_EQ(ProgressTest::why_not_hung(asleep_first, ProgressTest::take(row_of(asleep), sleepers),
                                         false, gap),
              "");
    // Any reason will do for the reader, since an emptied queue, processor time and a wake-up can
    // each show its progress.
    EXPECT_NE(ProgressTest::why_not_hung(read_first, ProgressTest::take(row_of(read), readers),
                                         false, gap),
              "");

    // A flood of the sleeper's socket: what no longer fits is dropped, and the samples prove a
    // hang only over the longer span.
    const ProgressTest::Sample before_flood = ProgressTest::take(row_of(asleep), sleepers);
    EXPECT_EQ(before_flood.drops, 0u);
    EXPECT_GT(before_flood.receive_buffer, 0u);
    // Counts payload bytes up to twice the buffer, so the queue must overflow even before the
    // kernel's own cost for a datagram is added. Sending to a full UDP socket does not fail; the
    // datagram is dropped and counted.
    for (std::uint32_t sent = 0; sent < 2 * before_flood.receive_buffer; sent += datagram.size())
        sender.send_to(boost::asio::buffer(datagram), asleep.local_endpoint());
    const ProgressTest::Sample flooded = ProgressTest::take(row_of(asleep), sleepers);
    EXPECT_GT(flooded.drops, 0u);
    // A gap of zero because the two samples are taken right around the flood. With a longer one
    // the answer would be that they came too close together.
    EXPECT_EQ(ProgressTest::why_not_hung(before_flood, flooded, false, std::chrono::seconds(0)),
              "");
    EXPECT_EQ(ProgressTest::why_not_yet(before_flood, flooded, SPAN),
              "its socket drops datagrams: it is hung only after 30 s without progress");

    ASSERT_EQ(::kill(sleeper.pid(), SIGSTOP), 0);
    ProgressTest::ProcessSample stopped;
    // A stop signal takes effect a little after kill() returns, so the state is polled for up to
    // 200 tries of 5 ms, about a second.
    for (int tries = 0; tries < 200 && stopped.state != 'T'; ++tries) {
        stopped = ProgressTest::read(sleeper.pid(), *sleepers[0].folder);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // why_kept judges a single process from one sample, without a second to compare, and names the
    // process in its reason.
    EXPECT_EQ(ProgressTest::why_kept(stopped),
              "it is stopped, process " + std::to_string(sleeper.pid()));
}
