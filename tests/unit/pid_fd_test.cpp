// A process held by a pidfd: signalled through it, its end seen on the I/O service, and
// never another process that took its number.
#include "ProgramProcesses.hpp"
#include "test_support.hpp"

#include "util/PidFd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <csignal>

using namespace orvantis;
using test_support::HeldProcess;

TEST(PidFd, ASignalThroughItEndsTheProcessAndItsEndIsSeenOnTheLoop)
{
    boost::asio::io_service io_service;
    HeldProcess sleeper({"/bin/sleep", "30"}, HeldProcess::Options());
    ASSERT_TRUE(sleeper.runs("/bin/sleep"));
    PidFd pidfd(io_service);
    std::string error;
    ASSERT_EQ(pidfd.open(sleeper.pid(), error), PidFd::DONE) << error;
    EXPECT_FALSE(pidfd.ended());
    // The handler sets this from inside the I/O service, so it can change only while one of the
    // run_handlers calls below is running.
    bool ended = false;
    pidfd.async_wait_end([&ended] { ended = true; });
    EXPECT_EQ(pidfd.send_signal(0, error), PidFd::DONE) << "a signal 0 tells that it may be used";
    // Gives a wait that fires too early, or is set off by signal 0, time to show itself.
    test_support::run_handlers_for(io_service, std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);

    ASSERT_EQ(pidfd.send_signal(SIGTERM, error), PidFd::DONE) << error;
    EXPECT_TRUE(test_support::run_handlers_until(io_service, [&] { return ended; }));
    // Ended but not reaped yet, a zombie: the pidfd tells it all the same.
    EXPECT_TRUE(pidfd.ended());
    // Asking for the end signal reaps the child. Until then a signal to the zombie would still be
    // accepted; after it the next send gives GONE.
    EXPECT_EQ(sleeper.end_signal(), SIGTERM);
    EXPECT_EQ(pidfd.send_signal(SIGTERM, error), PidFd::GONE) << "nothing reaches another process";
}

TEST(PidFd, AProcessThatIsGoneGivesNoPidfdAndAClosedOneNoWait)
{
    boost::asio::io_service io_service;
    // Copied out of the scope because the number is needed after the process object is destroyed.
    pid_t gone;
    {
        HeldProcess ended({"/bin/true"}, HeldProcess::Options());
        ASSERT_TRUE(ended.wait_end());
        gone = ended.pid();
    }
    PidFd pidfd(io_service);
    std::string error;
    EXPECT_EQ(pidfd.open(gone, error), PidFd::GONE);
    // An object that holds no pidfd counts as ended, yet sending through it gives FAILED rather
    // than GONE.
    EXPECT_TRUE(pidfd.ended());
    EXPECT_EQ(pidfd.send_signal(SIGTERM, error), PidFd::FAILED);

    HeldProcess sleeper({"/bin/sleep", "30"}, HeldProcess::Options());
    // The same object can be opened again after a failed open.
    ASSERT_EQ(pidfd.open(sleeper.pid(), error), PidFd::DONE) << error;
    bool called = false;
    pidfd.async_wait_end([&called] { called = true; });
    // Closed before the process ends, so the end that follows must not reach the handler.
    pidfd.close();
    sleeper.end();
    test_support::run_handlers_for(io_service, std::chrono::milliseconds(50));
    EXPECT_FALSE(called) << "a wait ends with its pidfd";
}
