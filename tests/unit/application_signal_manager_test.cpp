/*
 * Sends real signals to the test process and checks how the signal manager answers them, then
 * checks the pipe class on its own. The fixture fills a context with a termination handler, a
 * single instance lock and a running status; a test builds a manager on it, starts its thread and
 * calls kill. If the handler agrees, the status turns to stopped and the termination request
 * becomes readable; a refusal leaves both as they were. The work happens on another thread, so
 * results are polled for with a deadline.
 */
#include "boost/application/aspects/limit_single_instance_default_behaviour.hpp"
#include "boost/application/aspects/selfpipe.hpp"
#include "boost/application/aspects/status.hpp"
#include "boost/application/aspects/termination_handler_default_behaviour.hpp"
#include "boost/application/aspects/wait_for_termination_request.hpp"
#include "boost/application/signal_manager.hpp"

#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace app = boost::application;

namespace {

// Polls predicate for up to five seconds.
template <class Predicate> bool eventually(Predicate predicate)
{
    // 500 rounds of 10 ms make the five seconds; the check after the loop covers a change during
    // the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// Whether fd is readable now.
bool readable(int fd)
{
    struct pollfd watched = {fd, POLLIN, 0};
    // A timeout of 0 makes poll return at once, so this tells the present state and does not wait
    // for a byte.
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

bool has_default_disposition(int signal_number)
{
    // With a null new action sigaction only reports the current one, so the check changes nothing.
    struct sigaction current;
    ::sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// A context as main and the run mode leave it: termination handler, lock, status.
class SignalManager : public ::testing::Test {
protected:
    // The random id gives each test a lock name of its own, so tests running at the same time do
    // not meet on one lock.
    SignalManager()
        : id_(boost::uuids::random_generator()()),
          lock_(boost::make_shared<app::limit_single_instance_default_behaviour>(
              id_, app::limit_single_instance::callback())),
          status_(boost::make_shared<app::status>(static_cast<int>(app::status::running)))
    {
        cxt_.insert<app::termination_handler>(
            boost::make_shared<app::termination_handler_default_behaviour>([this] {
                // Counted before the answer is given, so a test may see the new count while the
                // request is still being handled.
                ++asked_;
                return agree_.load();
            }));
        boost::system::error_code error;
        lock_->lock(error);
        cxt_.insert<app::limit_single_instance>(lock_);
        cxt_.insert<app::status>(status_);
    }

    bool lock_exists() const
    {
        struct stat info;
        // Looks for the file that Linux keeps for a shared memory object, and so does not depend
        // on what the lock object says of itself.
        const std::string name = app::limit_single_instance_default_behaviour::lock_name(id());
        return ::stat(("/dev/shm/" + name).c_str(), &info) == 0;
    }
    boost::uuids::uuid id() const { return id_; }

    // True when the termination request got its byte (wait returns at once).
    bool termination_requested()
    {
        const boost::shared_ptr<app::wait_for_termination_request> request =
            cxt_.find<app::wait_for_termination_request>();
        if (!request)
            return false;
        // Detached, so that a wait that never returns cannot hang the test.
        const boost::shared_ptr<std::atomic<bool>> woke =
            boost::make_shared<std::atomic<bool>>(false);
        // Both pointers are captured by value because the thread may outlive this call and the
        // fixture.
        std::thread([request, woke] {
            request->wait();
            *woke = true;
        }).detach();
        return eventually([woke] { return woke->load(); });
    }

    app::context cxt_;
    // Must stay declared before lock_, whose initializer reads it: members are built in the order
    // of their declaration.
    boost::uuids::uuid id_;
    boost::shared_ptr<app::limit_single_instance_default_behaviour> lock_;
    boost::shared_ptr<app::status> status_;
    // Atomic, like agree_, because the handler uses it on the signal thread while the test reads
    // it.
    std::atomic<int> asked_{0};
    std::atomic<bool> agree_{true};
};

} // namespace

TEST_F(SignalManager, ASignalBeforeTheThreadStartsIsHandledOnceItRuns)
{
    boost::system::error_code error;
    app::signal_manager signals(cxt_, error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(lock_exists());
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(status_->state(), app::status::running) << "only queued before the thread runs";
    signals.start();
    EXPECT_TRUE(eventually([this] { return status_->state() == app::status::stopped; }));
    EXPECT_TRUE(lock_exists()) << "the application releases it, after its last write";
    EXPECT_TRUE(termination_requested());
    // Comes after a wait on the same request has returned, so that wait must not have emptied the
    // pipe.
    EXPECT_TRUE(readable(cxt_.find<app::wait_for_termination_request>()->native_handle()))
        << "a loop that watches the descriptor wakes up";
}

TEST_F(SignalManager, EachTerminationSignalRunsTheStopSteps)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGABRT}) {
        SCOPED_TRACE(signal_number);
        // The signal before left the status stopped; without this reset the wait below would
        // succeed at once.
        status_->state(app::status::running);
        // The count runs on through the loop (0, 1, 2), so each round compares with its own
        // starting value.
        const int asked = asked_;
        boost::system::error_code error;
        app::signal_manager signals(cxt_, error);
        signals.start();
        ::kill(::getpid(), signal_number);
        EXPECT_TRUE(eventually([this] { return status_->state() == app::status::stopped; }));
        EXPECT_EQ(asked_, asked + 1);
    }
}

TEST_F(SignalManager, AHandlerThatRefusesKeepsTheApplicationRunning)
{
    agree_ = false;
    boost::system::error_code error;
    app::signal_manager signals(cxt_, error);
    signals.start();
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(eventually([this] { return asked_ == 1; }));
    ::kill(::getpid(), SIGTERM); // still caught: every signal is handled the same way
    // A second count shows that the first refusal left the handler in place; the default action of
    // SIGTERM would have ended the process.
    ASSERT_TRUE(eventually([this] { return asked_ == 2; }));
    EXPECT_EQ(status_->state(), app::status::running);
    EXPECT_TRUE(lock_exists());
    EXPECT_FALSE(readable(cxt_.find<app::wait_for_termination_request>()->native_handle()));
}

TEST_F(SignalManager, OnlyTheThreeSignalsAreCaughtAndTheDefaultsComeBack)
{
    {
        boost::system::error_code error;
        app::signal_manager signals(cxt_, error);
        signals.start();
        for (const int signal_number : {SIGINT, SIGTERM, SIGABRT})
            EXPECT_FALSE(has_default_disposition(signal_number)) << signal_number;
        // Ignored signals are inherited through exec, so this also needs a test process started
        // with the defaults, not under nohup for example.
        for (const int signal_number : {SIGHUP, SIGUSR1, SIGPIPE, SIGQUIT})
            EXPECT_TRUE(has_default_disposition(signal_number)) << signal_number;
    }
    for (const int signal_number : {SIGINT, SIGTERM, SIGABRT})
        EXPECT_TRUE(has_default_disposition(signal_number)) << signal_number;
}

TEST(SignalManagerWithoutHandler, BindsNothingButRegistersTheTerminationRequest)
{
    app::context cxt;
    boost::system::error_code error;
    app::signal_manager signals(cxt, error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(has_default_disposition(SIGTERM));
    EXPECT_TRUE(cxt.find<app::wait_for_termination_request>());
}

TEST(SelfPipe, BothEndsAreNonBlockingAndAFullPipeNeverBlocks)
{
    app::posix::selfpipe pipe;
    EXPECT_TRUE(::fcntl(pipe.read_fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(pipe.write_fd(), F_GETFL) & O_NONBLOCK);
    const int capacity = ::fcntl(pipe.write_fd(), F_GETPIPE_SZ);
    // Runs capacity + 1 times, 65537 for a pipe of 65536 bytes, so at one byte a poke the last
    // meets a full pipe. Nobody reads meanwhile, and a blocking write would hang here.
    for (int i = 0; i <= capacity; ++i)
        pipe.poke();
    // Starts as 1 so that the 0 expected below can only have come from the pipe.
    char byte = 1;
    ASSERT_EQ(::read(pipe.read_fd(), &byte, 1), 1);
    EXPECT_EQ(byte, 0);
}
