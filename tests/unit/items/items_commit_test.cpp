/*
 * Checks a group commit that gathers the changes of several commands into one write and then calls
 * each waiting command's answer. A test reports a command with commit(true) for a change or
 * commit(false) for none, then turns the io_service by hand, so nothing happens between the steps
 * except what the test runs. ItemsCommitTest makes its writes on the thread that runs the loop and
 * notes writes and answers in one list. SlowDisk leaves the writes on a thread of their own and
 * blocks them until release(). Times are compared with the spacing and the retry waits, which are
 * short here.
 */
#include "items/ItemsCommit.hpp"

#include "test_support.hpp"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using orvantis::update::ItemsCommit;

namespace {

typedef ItemsCommit::Clock Clock;

// The daemon's timing of the writes, with another spacing.
ItemsCommit::Timing spaced(Clock::duration spacing)
{
    ItemsCommit::Timing timing;
    timing.spacing = spacing;
    return timing;
}

// A group commit whose writes are a fake that notes each one (and when it ended) in the
// same list as the answers, so that their order shows.
class ItemsCommitTest : public ::testing::Test {
protected:
    void build(Clock::duration spacing) { build(spaced(spacing)); }
    void build(const ItemsCommit::Timing& timing)
    {
        // The false at the end keeps the writes on the thread that runs the loop, so events_ and
        // write_times_ need no lock and one run_ready() covers both a write and its answers.
        // SlowDisk leaves that argument out.
        commit_ = boost::make_shared<ItemsCommit>(
            io_service_,
            [this] {
                // Two steps: the outer function prepares a write and the function it returns makes
                // it. The text returned is the error, empty when the write succeeded.
                return [this] {
                    events_.push_back("write");
                    write_times_.push_back(Clock::now());
                    return std::string(write_succeeds_ ? "" : "No space left on device");
                };
            },
            timing, false);
    }
    // The answer of the command named name: notes it.
    ItemsCommit::Done answer(const std::string& name)
    {
        return [this, name] { events_.push_back(name); };
    }
    // Runs the handlers that are ready now, as one turn of the loop would.
    void run_ready()
    {
        // An io_service that ran out of work stays stopped, and poll() would then return without
        // running anything; restart() clears that.
        io_service_.restart();
        io_service_.poll();
    }
    // Runs the loop until writes have begun, and the handler that hears the last one end.
    bool run_until_writes(std::size_t writes)
    {
        const bool begun = test_support::run_handlers_until(
            io_service_, [this, writes] { return commit_->writes() >= writes; });
        // writes() already counts a write that has only begun, so one more turn is needed before
        // its answers can be expected.
        run_ready();
        return begun;
    }

    // Declared before commit_, so it is destroyed after the object that was given it.
    boost::asio::io_service io_service_;
    boost::shared_ptr<ItemsCommit> commit_;
    std::vector<std::string> events_;
    std::vector<Clock::time_point> write_times_;
    // Read when a write runs, not when the commit is built, so a test can let one try fail and the
    // next succeed.
    bool write_succeeds_ = true;
};

const Clock::duration SPACING = std::chrono::milliseconds(100);

} // namespace

TEST_F(ItemsCommitTest, CommandsThatComeTogetherShareOneWriteOnTheNextTurnAndAreAnsweredAfterIt)
{
    build(SPACING);
    commit_->commit(true, answer("a"));
    commit_->commit(false, answer("b")); // an earlier change of the turn may be its own
    commit_->commit(true, answer("c"));
    // A commit without an answer still joins the write, but it leaves no name in events_: four
    // commits, three names.
    commit_->commit(true);
    EXPECT_TRUE(events_.empty()) << "nothing is written nor answered within the turn";
    run_ready();
    EXPECT_EQ(events_, (std::vector<std::string>{"write", "a", "b", "c"}));
    EXPECT_EQ(commit_->writes(), 1u);
}

TEST_F(ItemsCommitTest, AChangeThatFindsNoWriteInTheSpacingIsWrittenOnTheNextTurn)
{
    build(SPACING);
    commit_->commit(true, answer("first"));
    run_ready();
    ASSERT_EQ(commit_->writes(), 1u);
    // 110 ms in all, so the last write is older than the spacing and the next change has nothing
    // to wait for.
    std::this_thread::sleep_for(SPACING + std::chrono::milliseconds(10));
    commit_->commit(true, answer("later"));
    // Even with no spacing left to wait, commit() itself does not write; the write comes when the
    // loop turns.
    EXPECT_EQ(commit_->writes(), 1u);
    run_ready();
    EXPECT_EQ(events_, (std::vector<std::string>{"write", "first", "write", "later"}));
}

TEST_F(ItemsCommitTest, WritesWhileChangesKeepComingAreSpacedAndEachServesAllSinceTheLast)
{
    build(SPACING);
    // For each command, the writes made when it came and when it was answered.
    std::vector<std::pair<std::size_t, std::size_t>> served;
    // Five spacings are 500 ms, with writes expected near 0, 100, 200, 300, 400 and perhaps 500
    // ms. The bounds of 4 and 7 below leave room for a slow machine.
    const Clock::time_point end = Clock::now() + 5 * SPACING;
    while (Clock::now() < end) {
        const std::size_t before = commit_->writes();
        const std::size_t index = served.size();
        served.emplace_back(before, 0);
        // The answer keeps an index, not a reference to the element, because served grows with
        // later commands and may move its elements.
        commit_->commit(true, [this, &served, index] { served[index].second = commit_->writes(); });
        test_support::run_handlers_for(io_service_, std::chrono::milliseconds(10));
    }
    // The last command may still wait for its write. Zero means unanswered, since an answer comes
    // after at least one write. The loop has to run on here, while served still exists for the
    // answers that refer to it.
    ASSERT_TRUE(test_support::run_handlers_until(
        io_service_, [&served] { return served.back().second != 0; }));
    ASSERT_GE(write_times_.size(), 4u);
    EXPECT_LE(write_times_.size(), 7u) << "about one a spacing";
    for (std::size_t i = 1; i < write_times_.size(); ++i)
        EXPECT_GE(write_times_[i] - write_times_[i - 1], SPACING) << "write " << i;
    // A command that came after 2 writes must be answered when the count is 3: not by an earlier
    // write, and not one write late.
    for (std::size_t i = 0; i < served.size(); ++i)
        EXPECT_EQ(served[i].second, served[i].first + 1) << "command " << i << ": the next write";
}

TEST_F(ItemsCommitTest, ACommandThatChangedNothingWaitsOnlyForAWriteThatIsDue)
{
    build(SPACING);
    // With no write due there is nothing to wait for, so the answer is called inside commit(),
    // before any turn of the loop.
    commit_->commit(false, answer("alone"));
    EXPECT_EQ(events_, (std::vector<std::string>{"alone"})) << "answered at once";
    run_ready();
    commit_->commit(true, answer("change")); // written at once, on the next turn
    run_ready();
    commit_->commit(true, answer("soon after")); // waits for the spacing
    // Here a write is due for the change before it, so this answer waits too and keeps its place
    // behind "soon after".
    commit_->commit(false, answer("unchanged"));
    ASSERT_TRUE(run_until_writes(2));
    EXPECT_EQ(events_, (std::vector<std::string>{"alone", "write", "change", "write",
                                                 "soon after", "unchanged"}));
    commit_->commit(false, answer("after all"));
    EXPECT_EQ(events_.back(), "after all");
}

TEST_F(ItemsCommitTest, FlushWritesWhatWaitsAndAnswersAndNoWriteStaysDue)
{
    build(SPACING);
    // This first write starts the spacing; without it the next change would not have to wait, and
    // flush() would have less to prove.
    commit_->commit(true);
    run_ready();
    commit_->commit(true, answer("a"));
    commit_->commit(false, answer("b"));
    // The write and both answers happen inside the call, with no turn of the loop and without
    // regard to the spacing.
    commit_->flush();
    EXPECT_EQ(events_, (std::vector<std::string>{"write", "write", "a", "b"}));
    commit_->flush();
    EXPECT_EQ(commit_->writes(), 2u) << "nothing waits";
    // run() returns only when no work is left, so a timer still set would hold it and could then
    // make a third write.
    io_service_.restart();
    io_service_.run(); // returns: no timer stays
    EXPECT_EQ(commit_->writes(), 2u);
}

TEST_F(ItemsCommitTest, StopLeavesNoTimer)
{
    build(SPACING);
    commit_->commit(true);
    run_ready();
    // This change waits for the spacing when stop() comes. stop() does not write it, so the count
    // stays at 1; a caller that wants it written calls flush() first.
    commit_->commit(true);
    commit_->stop();
    const Clock::time_point start = Clock::now();
    io_service_.restart();
    io_service_.run();
    EXPECT_LT(Clock::now() - start, SPACING);
    EXPECT_EQ(commit_->writes(), 1u);
}

TEST_F(ItemsCommitTest, AFailedWriteIsAnsweredAndItsChangeWaitsForTheNextWrite)
{
    build(SPACING);
    write_succeeds_ = false;
    commit_->commit(true, answer("a"));
    run_ready();
    EXPECT_EQ(events_, (std::vector<std::string>{"write", "a"})) << "answered all the same";
    // The change of "a" is still unwritten, but a command that changed nothing does not wait for
    // it: the answer comes at once, with no new write.
    commit_->commit(false, answer("b"));
    EXPECT_EQ(events_.back(), "b") << "no write is due";
    write_succeeds_ = true;
    commit_->flush();
    EXPECT_EQ(commit_->writes(), 2u) << "the change waited";
    // The write before this one landed and took the kept change with it, so a second flush() finds
    // nothing and the count does not move.
    commit_->flush();
    EXPECT_EQ(commit_->writes(), 2u);
}

namespace {

// Writes that fail tried again: a first retry, then others further apart (short waits for
// the test; the daemon's are 1 s and 2 s).
ItemsCommit::Timing retrying()
{
    // The three waits differ (100, 300 and 600 ms), so the gap between two writes tells which of
    // them set the time.
    ItemsCommit::Timing timing = spaced(SPACING);
    timing.first_retry = std::chrono::milliseconds(300);
    timing.retry = std::chrono::milliseconds(600);
    return timing;
}

// How late a retry may come on a busy machine. 300 + 250 = 550 ms is still below 600, so a first
// retry cannot pass for a later one.
const Clock::duration SLACK = std::chrono::milliseconds(250);

} // namespace

TEST_F(ItemsCommitTest, AFailedWriteIsTriedAgainUntilOneLandsWithoutAFurtherCommand)
{
    test_support::LogCapture log;
    build(retrying());
    write_succeeds_ = false;
    commit_->commit(true, answer("a"));
    // With every try failing, writes come at about 0, 300 and 900 ms. Only the first has an answer
    // to call, so "a" appears once.
    ASSERT_TRUE(run_until_writes(3));
    EXPECT_EQ(events_, (std::vector<std::string>{"write", "a", "write", "write"}))
        << "answered after the first try";
    const ItemsCommit::Timing timing = retrying();
    EXPECT_GE(write_times_[1] - write_times_[0], timing.first_retry);
    EXPECT_LT(write_times_[1] - write_times_[0], timing.first_retry + SLACK);
    EXPECT_GE(write_times_[2] - write_times_[1], timing.retry);
    EXPECT_LT(write_times_[2] - write_times_[1], timing.retry + SLACK);
    write_succeeds_ = true;
    ASSERT_TRUE(run_until_writes(4));
    // 800 ms is longer than the 600 ms between retries, so a retry still due after the successful
    // write would show up as a fifth.
    test_support::run_handlers_for(io_service_, std::chrono::milliseconds(800));
    EXPECT_EQ(commit_->writes(), 4u) << "none after the one that landed";
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR]: Save update items failed:No space left on device\n"
                        "[ERROR]: Save update items failed:No space left on device\n"
                        "[ERROR]: Save update items failed:No space left on device\n"
                        "[NOTIFY]: Save update items done,after failed tries:3\n"),
              std::string::npos)
        << text;
}

TEST_F(ItemsCommitTest, EachTryWritesTheItemsAsTheyAreThenAndAChangeDoesNotWaitForTheRetry)
{
    int items = 1;
    std::vector<int> written;
    // Built here and not by build(), because preparing a write must read the local items. commit_
    // outlives these locals, so the loop must not run after the test body ends.
    commit_ = boost::make_shared<ItemsCommit>(
        io_service_,
        [&] {
            // The value is copied when the write is prepared. A retry that reused the first
            // preparation would note 1 again, not 2.
            const int seen = items;
            return [&, seen] {
                written.push_back(seen);
                write_times_.push_back(Clock::now());
                return std::string(write_succeeds_ ? "" : "No space left on device");
            };
        },
        retrying(), false);
    write_succeeds_ = false;
    commit_->commit(true);
    run_ready();
    items = 2; // dropped meanwhile, say: in memory, and no command of its own
    ASSERT_TRUE(run_until_writes(2));
    EXPECT_EQ(written, (std::vector<int>{1, 2}));
    // While the next retry waits: a command that changed nothing is answered at once, and a
    // change is written at the spacing.
    commit_->commit(false, answer("unchanged"));
    // These writes are noted in written, not in events_, so the list holds answers alone.
    EXPECT_EQ(events_, (std::vector<std::string>{"unchanged"}));
    items = 3;
    commit_->commit(true, answer("changed"));
    ASSERT_TRUE(run_until_writes(3));
    // The change is written about 100 ms after the failed try, by the spacing, though the retry
    // was set for 600 ms.
    EXPECT_LT(write_times_[2] - write_times_[1], retrying().retry) << "not at the retry's time";
    EXPECT_EQ(written.back(), 3);
    EXPECT_EQ(events_.back(), "changed");
}

TEST_F(ItemsCommitTest, TheLastWriteAtAStopIsOneTryAndLeavesNoRetry)
{
    test_support::LogCapture log;
    build(retrying());
    write_succeeds_ = false;
    commit_->commit(true, answer("a"));
    run_ready();
    ASSERT_EQ(commit_->writes(), 1u);
    const Clock::time_point start = Clock::now();
    // This try fails as well. flush() returns after it without trying again, and stop() then
    // clears the retry that the failures left.
    commit_->flush();
    commit_->stop();
    EXPECT_EQ(commit_->writes(), 2u) << "one last try";
    io_service_.restart();
    io_service_.run(); // returns: no retry stays due
    EXPECT_LT(Clock::now() - start, retrying().first_retry);
    EXPECT_EQ(commit_->writes(), 2u);
    EXPECT_NE(log.text().find("Save update items failed:No space left on device\n"
                              "[ERROR]: Save update items failed:No space left on device\n"),
              std::string::npos);
}

namespace {

// A group commit whose writes run on the thread, on a disk that others keep busy: each write
// waits until the test releases the disk, then notes the items as they were when it began
// (items) and the thread that made it.
class SlowDisk : public ::testing::Test {
protected:
    SlowDisk()
    {
        // Without the last argument the writes run on a thread of their own, so a blocked write
        // does not block the loop.
        commit_ = boost::make_shared<ItemsCommit>(
            io_service_,
            [this] {
                // Copied as the write is prepared, so the blocked write keeps its value while the
                // test changes items_ without taking the mutex.
                const int seen = items_;
                return [this, seen] {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // The wait checks open_, so a release that came before the wait is not lost
                    // and a spurious wakeup does not let the write through.
                    released_.wait(lock, [this] { return open_; });
                    written_.push_back(seen);
                    writers_.push_back(std::this_thread::get_id());
                    return std::string();
                };
            },
            spaced(SPACING));
    }
    // The members that a write uses are declared after commit_ and so are destroyed before it;
    // stopping here comes while they all still exist.
    ~SlowDisk() override { commit_->stop(); }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    ItemsCommit::Done answer(const std::string& name)
    {
        return [this, name] { answers_.push_back(name); };
    }

    boost::asio::io_service io_service_;
    boost::shared_ptr<ItemsCommit> commit_;
    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_. It is not set back to false, so after one release() later writes pass
    // without waiting.
    bool open_ = false;
    std::vector<int> written_;
    std::vector<std::thread::id> writers_;
    int items_ = 0;
    std::vector<std::string> answers_;
};

} // namespace

TEST_F(SlowDisk, AWriteThatTakesLongHoldsNoTurnOfTheLoopAndWhatCameMeanwhileWaitsForTheNext)
{
    items_ = 1;
    commit_->commit(true, answer("first"));
    bool turned = false;
    // Posted after the commit, so when it runs the loop has turned although the write is still
    // blocked.
    io_service_.post([&] { turned = true; });
    ASSERT_TRUE(test_support::run_handlers_until(io_service_, [&] { return turned; }));
    EXPECT_EQ(commit_->writes(), 1u) << "under way, and the loop goes on";
    items_ = 2;
    commit_->commit(true, answer("meanwhile"));
    commit_->commit(false, answer("unchanged"));
    test_support::run_handlers_for(io_service_, std::chrono::milliseconds(20));
    EXPECT_TRUE(answers_.empty());
    release();
    ASSERT_TRUE(test_support::run_handlers_until(io_service_, [&] { return answers_.size() == 3; }));
    EXPECT_EQ(answers_, (std::vector<std::string>{"first", "meanwhile", "unchanged"}));
    EXPECT_EQ(written_, (std::vector<int>{1, 2})) << "the second write holds what came meanwhile";
    ASSERT_EQ(writers_.size(), 2u);
    EXPECT_NE(writers_[0], std::this_thread::get_id());
}

TEST_F(SlowDisk, AtMostTheLimitOfAnswersWaitWhileAWriteTakesLong)
{
    items_ = 1;
    commit_->commit(true, answer("first"));
    test_support::run_handlers_for(io_service_, std::chrono::milliseconds(5));
    ASSERT_EQ(commit_->writes(), 1u);
    // Starts at 1 for "first", which already waits for the blocked write.
    std::size_t waiting = 1;
    // The second condition ends the loop if has_room() stays true. Commands alternate between
    // change and no change, and both kinds count towards the limit.
    for (; commit_->has_room() && waiting < 10 * ItemsCommit::ANSWER_LIMIT; ++waiting)
        commit_->commit(waiting % 2 == 0, answer("meanwhile"));
    EXPECT_EQ(waiting, ItemsCommit::ANSWER_LIMIT);
    release();
    ASSERT_TRUE(
        test_support::run_handlers_until(io_service_, [&] { return answers_.size() == waiting; }));
    EXPECT_TRUE(commit_->has_room());
}

TEST_F(SlowDisk, FlushWaitsForTheWriteUnderWayThenWritesWhatCameMeanwhile)
{
    items_ = 1;
    commit_->commit(true, answer("first"));
    test_support::run_handlers_for(io_service_, std::chrono::milliseconds(5));
    ASSERT_EQ(commit_->writes(), 1u);
    items_ = 2;
    commit_->commit(true, answer("second"));
    // flush() blocks the calling thread until the write ends, so the release has to come from
    // another one. The 50 ms give flush() time to start waiting.
    std::thread disk([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release();
    });
    // On return both writes are made and both answers called, without any turn of the loop.
    commit_->flush();
    disk.join();
    EXPECT_EQ(written_, (std::vector<int>{1, 2}));
    EXPECT_EQ(answers_, (std::vector<std::string>{"first", "second"}));
    commit_->stop();
    io_service_.restart();
    io_service_.run(); // nothing stays due
    EXPECT_EQ(commit_->writes(), 2u);
}
