// What a restart ends of the instance that runs: a program that answered the stop has its
// time to end by itself, and only what still holds its port then is ended; otherwise only an
// instance that the kernel shows hung.
#include "ProgramProcesses.hpp"
#include "test_support.hpp"

#include "instance/RunningInstance.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <csignal>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test_support::HeldProcess;
using test_support::TempFolder;

namespace {

// Runs a restart's handling of a program that is still running against real child processes that
// hold a real UDP socket. The fixture owns that socket, a second one to send from, the settings
// with short waits, and a probe that answers only when a test says so. A test starts a child,
// builds a RunningInstance with instance() and drives it through run(), which turns the event loop
// until the step calls back. One path is end_after_answer; the other is take_first_sample followed
// by end_if_hung on the same object. Host and settings are set before instance() is called. The
// outcome is read from the child's end, its signal and the captured log.
class Instance : public ::testing::Test {
protected:
    Instance()
        : socket(io_service, udp::endpoint(make_address("127.0.0.1"), 0)),
          sender(io_service, udp::endpoint(make_address("127.0.0.1"), 0))
    {
        program = test_support::copy_program(folder, "/bin/sleep", "program");
        reader = test_support::copy_program(folder, "/bin/cat", "reader");
        // The test keeps this socket open as well, but it runs a different file than the program,
        // so the search for the program's processes does not pick it.
        holding.socket = socket.native_handle();
        item = boost::make_shared<AutoUpdateItem>();
        item->host = program;
        item->port = socket.local_endpoint().port();
        // Short enough for a test, yet far enough apart to tell the steps from each other: 1500 ms
        // to end by itself, 300 ms between samples and 300 ms after a signal.
        settings.stop_end_wait = std::chrono::milliseconds(1500);
        settings.sample_gap = std::chrono::milliseconds(300);
        settings.ending.kill_wait = std::chrono::milliseconds(300);
        settings.ending.killed_wait = std::chrono::milliseconds(300);
    }
    boost::shared_ptr<RunningInstance> instance()
    {
        // The probe is a callback: it counts the call and, when answering is set, reports the
        // answer at once, before it returns. Otherwise it stays silent, as a hung program would.
        return boost::make_shared<RunningInstance>(io_service, settings, item, 9139,
                                                   [this](const std::function<void()>& answered) {
                                                       ++probes;
                                                       if (answering)
                                                           answered();
                                                   });
    }
    // Runs the loop until done has been called; how long that took.
    template <class Begin> std::chrono::steady_clock::duration run(Begin begin)
    {
        bool done = false;
        const auto begun = std::chrono::steady_clock::now();
        begin([&done] { done = true; });
        // EXPECT rather than ASSERT, as the function returns a value; if the loop gives up, the
        // time so far is still returned.
        EXPECT_TRUE(test_support::run_handlers_until(io_service, [&] { return done; }));
        return std::chrono::steady_clock::now() - begun;
    }
    void send_datagrams()
    {
        const std::string datagram(64, 'x');
        for (int n = 0; n < 3; ++n)
            sender.send_to(boost::asio::buffer(datagram), socket.local_endpoint());
    }
    // Sends more than the socket's queue holds, as a flood does: the rest is dropped.
    void flood()
    {
        // Asks the kernel for the size in force. Sending twice that many bytes of payload
        // overflows the queue whatever the system's default is.
        int buffer = 0;
        socklen_t length = sizeof buffer;
        ASSERT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, &length), 0);
        const std::string datagram(64, 'x');
        for (int sent = 0; sent < 2 * buffer; sent += static_cast<int>(datagram.size()))
            sender.send_to(boost::asio::buffer(datagram), socket.local_endpoint());
    }
    // How many times the log holds text.
    std::size_t count_in_log(const std::string& text) const
    {
        std::size_t count = 0;
        const std::string all = log.text();
        // Starts again one character after a match, so overlapping matches would count too; the
        // texts looked for here do not overlap with themselves.
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    test_support::LogCapture log;
    TempFolder folder;
    // Declared before the sockets because their constructors use it, and so destroyed after them.
    boost::asio::io_service io_service;
    udp::socket socket;
    udp::socket sender;
    std::string program;
    std::string reader;
    HeldProcess::Options holding;
    AutoUpdateItemPtr item;
    RunningInstance::Settings settings;
    int probes = 0;
    bool answering = false;
};

} // namespace

TEST_F(Instance, AProgramThatEndsByItselfAfterItsAnswerIsWaitedForAndNeverSignalled)
{
    // Ends after 0.4 s, well inside the 1500 ms it is given.
    HeldProcess ends({program, "0.4"}, holding);
    ASSERT_TRUE(ends.runs(program));
    const boost::shared_ptr<RunningInstance> running = instance();
    const auto waited =
        run([&](const RunningInstance::Done& done) { running->end_after_answer(true, done); });
    EXPECT_TRUE(ends.ended());
    // Zero means that no signal ended it, so the process left by itself.
    EXPECT_EQ(ends.end_signal(), 0);
    EXPECT_LT(waited, settings.stop_end_wait) << "the end of the process ended the wait";
    EXPECT_TRUE(log.contains("The program answered the stop,wait for it to end:" + program +
                             ",processes:" + std::to_string(ends.pid())));
    EXPECT_FALSE(log.contains("so end it"));
}

TEST_F(Instance, WhatStillHoldsThePortAfterTheWaitIsEndedWithoutATestOfAHang)
{
    HeldProcess stays({program, "30"}, holding);
    ASSERT_TRUE(stays.runs(program));
    // Not for a program whose restart does not follow: nothing is signalled.
    auto waited =
        run([&](const RunningInstance::Done& done) { instance()->end_after_answer(false, done); });
    // The whole wait has to pass before the step calls back, because the process holds the port to
    // the end of it.
    EXPECT_GE(waited, settings.stop_end_wait);
    EXPECT_FALSE(stays.ended());

    waited =
        run([&](const RunningInstance::Done& done) { instance()->end_after_answer(true, done); });
    EXPECT_TRUE(stays.ended());
    EXPECT_EQ(stays.end_signal(), SIGTERM);
    // Under 1500 + 300 = 1800 ms: sleep ends on SIGTERM, so the time before a harder signal is not
    // used up.
    EXPECT_LT(waited, settings.stop_end_wait + settings.ending.kill_wait);
    EXPECT_TRUE(log.contains("[WARNING]: The program did not end in its time after it answered "
                             "the stop, so end it:" +
                             program + ",processes:" + std::to_string(stays.pid())));
}

TEST_F(Instance, AHungInstanceIsEndedOneThatAnswersOrReadsIsNot)
{
    HeldProcess hung({program, "30"}, holding);
    ASSERT_TRUE(hung.runs(program));
    send_datagrams();
    // It answers the probe of the first sample: it is not hung.
    answering = true;
    // Both steps run on this one object, since the second compares with the sample and the answer
    // that the first one got.
    boost::shared_ptr<RunningInstance> running = instance();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    EXPECT_EQ(probes, 1);
    // The process sleeps on with datagrams waiting, which would make it hung; the answered probe
    // alone saves it.
    run([&](const RunningInstance::Done& done) { running->end_if_hung(done); });
    EXPECT_FALSE(hung.ended());
    EXPECT_TRUE(log.contains("[WARNING]: Nothing of the program is ended:" + program +
                             ",why:it answered a probe"));

    answering = false;
    // A new object, so that the answer given to the earlier one does not count in this round.
    running = instance();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    // More datagrams arrive between the samples and none is read, so the queue grows, which must
    // not pass for progress.
    send_datagrams();
    const auto waited = run([&](const RunningInstance::Done& done) { running->end_if_hung(done); });
    // The gap counts from the first sample, which was taken a little before this wait began. The
    // 50 ms allow for that, so 250 ms is enough.
    EXPECT_GE(waited, settings.sample_gap - std::chrono::milliseconds(50));
    EXPECT_TRUE(hung.ended());
    EXPECT_EQ(hung.end_signal(), SIGTERM);
    EXPECT_TRUE(log.contains("[WARNING]: The program is hung, so end it:" + program +
                             ",processes:" + std::to_string(hung.pid())));

    // A program that reads its datagrams.
    item->host = reader;
    // A copy, so the shared options still hand over the socket without making it the input.
    HeldProcess::Options reading = holding;
    reading.as_input = true;
    HeldProcess reads({reader}, reading);
    ASSERT_TRUE(reads.runs(reader));
    running = instance();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    // Gives the reader something to read between the two samples; the log must then name its
    // reading as the reason.
    send_datagrams();
    run([&](const RunningInstance::Done& done) { running->end_if_hung(done); });
    EXPECT_FALSE(reads.ended());
    EXPECT_TRUE(log.contains("[WARNING]: Nothing of the program is ended:" + reader +
                             ",why:it reads its datagrams"));
}

TEST_F(Instance, WithoutAProcessOfTheProgramOnItsPortNothingIsEndedAndTheLogSaysSo)
{
    // Options without a socket: the right program runs, but it does not hold the port.
    HeldProcess::Options elsewhere;
    HeldProcess unrelated({program, "30"}, elsewhere);
    ASSERT_TRUE(unrelated.runs(program));
    const boost::shared_ptr<RunningInstance> running = instance();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    EXPECT_EQ(probes, 0) << "a probe goes with a sample only";
    // Called although the first sample found no process: the step must still call back and log why
    // nothing is ended.
    run([&](const RunningInstance::Done& done) { running->end_if_hung(done); });
    EXPECT_FALSE(unrelated.ended());
    EXPECT_TRUE(log.contains("[WARNING]: Nothing of the program is ended:" + program +
                             ",why:no process of the program holds its port"));
    const auto waited =
        run([&](const RunningInstance::Done& done) { instance()->end_after_answer(true, done); });
    // With no process to wait for, the step calls back before the 1500 ms are over.
    EXPECT_LT(waited, settings.stop_end_wait) << "nothing to wait for";
}

TEST_F(Instance, AHungInstanceWhoseQueueOverflowsIsEndedOnlyAfterTheLongerSpanOfSamples)
{
    // Set before instance() is called. The span of 1500 ms is five times the sample gap, so the
    // first comparison comes while the watch still has to go on.
    settings.full_span = std::chrono::milliseconds(1500);
    HeldProcess hung({program, "30"}, holding);
    ASSERT_TRUE(hung.runs(program));
    // Fills the queue before the first sample, so that the flood after it is dropped and the drops
    // grow from one sample to the next.
    flood();
    const boost::shared_ptr<RunningInstance> running = instance();
    // The span counts from the first sample.
    const auto begun = std::chrono::steady_clock::now();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    flood(); // dropped, every datagram of it
    bool done = false;
    // Called directly and not through run(), which would return only at the end. The test has to
    // look at the state in the middle of the watch.
    running->end_if_hung([&done] { done = true; });
    const std::string not_yet = "[WARNING]: Nothing of the program is ended yet:" + program +
                                ",why:its socket drops datagrams: it is hung only after 1500 ms "
                                "without progress";
    // Turns the loop just until the log says that the verdict is put off, then leaves the watch
    // pending for the checks that follow.
    ASSERT_TRUE(
        test_support::run_handlers_until(io_service, [&] { return log.contains(not_yet); }));
    EXPECT_TRUE(running->holds_starts()) << "a restart starts nothing while the samples go on";
    EXPECT_FALSE(hung.ended());
    ASSERT_TRUE(test_support::run_handlers_until(io_service, [&] { return done; }));
    // Measured from just before the first sample, with 100 ms to spare, so at least 1400 ms. It
    // shows that the ordinary gap of 300 ms was not enough to end the process.
    EXPECT_GE(std::chrono::steady_clock::now() - begun,
              settings.full_span - std::chrono::milliseconds(100));
    EXPECT_TRUE(hung.ended());
    EXPECT_EQ(hung.end_signal(), SIGTERM);
    // The reason for waiting is logged one time, however many samples the span takes.
    EXPECT_EQ(count_in_log("Nothing of the program is ended yet:"), 1u) << "once a restart";
    EXPECT_TRUE(log.contains("[WARNING]: The program is hung, so end it:" + program +
                             ",processes:" + std::to_string(hung.pid())));
    EXPECT_FALSE(running->holds_starts());
}

TEST_F(Instance, AProgramThatWakesWithinTheLongerSpanOfAFloodIsNotEnded)
{
    // Must be longer than the 1 s after which the shell wakes, or the span would run out before
    // there is any progress to see.
    settings.full_span = std::chrono::milliseconds(4000);
    // It waits 1 s in one call, then waits again.
    const std::string waker = test_support::copy_program(folder, "/bin/sh", "waker");
    item->host = waker;
    HeldProcess::Options reading = holding;
    reading.as_input = true;
    // The shell itself sleeps while the first command runs. When that ends after about 1 s, the
    // shell wakes and goes on to the second, which raises its count of voluntary switches.
    HeldProcess wakes({waker, "-c", "sleep 1; sleep 30"}, reading);
    ASSERT_TRUE(wakes.runs(waker));
    flood();
    const boost::shared_ptr<RunningInstance> running = instance();
    run([&](const RunningInstance::Done& done) { running->take_first_sample(done); });
    flood();
    const auto waited = run([&](const RunningInstance::Done& done) { running->end_if_hung(done); });
    // Less than 4000 ms, so the watch stopped at the sample that saw the wake-up and did not run
    // its full length.
    EXPECT_LT(waited, settings.full_span) << "the sample that shows progress ends the watch";
    EXPECT_FALSE(wakes.ended());
    // Both messages are expected: first that the verdict is put off because of the drops, then the
    // final one that names the progress.
    EXPECT_TRUE(log.contains("[WARNING]: Nothing of the program is ended yet:" + waker +
                             ",why:its socket drops datagrams"));
    EXPECT_TRUE(log.contains("[WARNING]: Nothing of the program is ended:" + waker +
                             ",why:it gives the processor up by itself (it waits and wakes), "
                             "process " +
                             std::to_string(wakes.pid())));
    // Once the watch is over the hold on starts is released, also when nothing was ended.
    EXPECT_FALSE(running->holds_starts());
}
