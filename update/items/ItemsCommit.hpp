#pragma once

#include "items/ItemsSaveLog.hpp"
#include "items/ItemsWriter.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// The group commit of the items file: the commands that change the items share one write,
// and each command's answer goes out only after the write that holds its change. A change
// that finds no write in the last spacing is written on the next turn of the loop, so that
// every command of the datagram being read joins it; while changes keep coming, writes are
// at least spacing apart (steady clock), each serving every command since the last. The
// writes are made off the loop (ItemsWriter), of the items as they were when each began.
// A write that fails is tried again, of the items as they are then, until one lands: a
// first retry soon after, then at most a few seconds apart. At most ANSWER_LIMIT answers wait
// for writes: a caller that finds no room carries nothing out that would wait.
class ItemsCommit : public boost::enable_shared_from_this<ItemsCommit> {
public:
    // Makes, on the loop, the write of the items as they are now; the write itself may run
    // on another thread and gives why it failed, or nothing.
    typedef std::function<ItemsWriter::Job()> Prepare;
    // A command's answer.
    typedef std::function<void()> Done;
    typedef std::chrono::steady_clock Clock;
    // The most answers that wait for the write under way and the next one.
    static constexpr std::size_t ANSWER_LIMIT = 1024;

    // When writes are made; the daemon's by default.
    struct Timing {
        Timing();
        // The shortest time between the end of a write and the next (200 ms).
        Clock::duration spacing;
        // The wait after a write failed (1 s), and after each retry that failed too (2 s).
        Clock::duration first_retry;
        Clock::duration retry;
    };

    // threaded: the writes run on a thread of their own (the daemon's), or at once on the
    // loop (for tests that read what a write did).
    ItemsCommit(boost::asio::io_service& io_service, const Prepare& prepare,
                const Timing& timing = Timing(), bool threaded = true);
    ItemsCommit(const ItemsCommit&) = delete;
    ItemsCommit& operator=(const ItemsCommit&) = delete;

    // A command has ended: changed when it changed what the items hold. done runs once the
    // write that holds the change has ended; for a command that changed nothing, at once
    // when no write is due nor under way, else after the write that holds what came before
    // it.
    void commit(bool changed, const Done& done = Done());
    // The last write, at a stop: waits for the write under way, writes the change that
    // waits, if any (a failed write's included), now and once, and runs every done that
    // waits. A write that fails here is not tried again.
    void flush();
    // Cancels the timer of a write that is due (flush first: its change is not written)
    // and ends the writer's thread.
    void stop();
    // Whether another answer may wait for a write.
    bool has_room() const { return waiting_.size() + served_.size() < ANSWER_LIMIT; }
    // The writes begun so far, failed ones included.
    std::size_t writes() const { return writes_; }

private:
    // Makes a write due: on the next turn when the last write ended at least spacing ago,
    // else spacing after it.
    void do_arm();
    // Makes the retry of a failed write due, unless a change made a write due already.
    void do_arm_retry();
    // Makes the write of round due at time.
    void do_arm_at(Clock::time_point time, std::uint64_t round);
    // No write is due any more: the timer's or the posted one is let go.
    void do_cancel();
    // The due write of round, unless flush or stop came first.
    void do_due_write(std::uint64_t round);
    // Begins the write of the items, which serves every command that waits.
    void do_write();
    // The write of the items as they are now, which the commands that wait go with.
    ItemsWriter::Job do_take_write();
    // A write has ended: runs, in order, the done of every command it served, and makes the
    // next write due when changes came meanwhile, or its retry when it failed; last: no
    // retry follows.
    void do_written(const std::string& error, bool last = false);

    boost::asio::io_service& io_service_;
    Prepare prepare_;
    Timing timing_;
    boost::asio::steady_timer timer_;
    boost::shared_ptr<ItemsWriter> writer_;
    // A change not written yet: a write failed, or none has begun since.
    bool changed_;
    // A write is due: posted, on the timer, or waiting for the end of the write under way.
    bool due_;
    // The write due is the retry of a failed one.
    bool retry_due_;
    // The writes that failed since the last that landed.
    std::size_t failures_;
    ItemsSaveLog save_log_;
    // Tells a due write from one that flush or stop took the place of.
    std::uint64_t round_;
    // The dones for the next write, and those of the write under way.
    std::vector<Done> waiting_;
    std::vector<Done> served_;
    boost::optional<Clock::time_point> last_write_;
    std::size_t writes_;
};

} // namespace update
} // namespace orvantis
