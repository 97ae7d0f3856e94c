#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvantis {
namespace update {

// The group commit of the items file: the commands that change the items share one write,
// and each command's answer goes out only after the write that holds its change. A change
// that finds no write in the last spacing is written on the next turn of the loop, so that
// every command of the datagram being read joins it; while changes keep coming, writes are
// at least spacing apart (steady clock), each serving every command since the last.
class ItemsCommit : public boost::enable_shared_from_this<ItemsCommit> {
public:
    // Writes the items file whole; false when that failed (and was logged).
    typedef std::function<bool()> Write;
    // A command's answer.
    typedef std::function<void()> Done;
    typedef std::chrono::steady_clock Clock;

    // The daemon's spacing of two writes.
    static constexpr Clock::duration DEFAULT_SPACING = std::chrono::milliseconds(200);

    ItemsCommit(boost::asio::io_service& io_service, const Write& write,
                Clock::duration spacing = DEFAULT_SPACING);
    ItemsCommit(const ItemsCommit&) = delete;
    ItemsCommit& operator=(const ItemsCommit&) = delete;

    // A command has ended: changed when it changed what the items hold. done runs once the
    // write that holds the change has ended; for a command that changed nothing, at once
    // when no write is due, else after the write that is due.
    void commit(bool changed, const Done& done = Done());
    // Writes the change that waits, if any, now, and runs every done that waits.
    void flush();
    // Cancels the timer of a write that is due (flush first: its change is not written).
    void stop();
    // The writes made so far, failed ones included.
    std::size_t writes() const { return writes_; }

private:
    // Makes a write due: on the next turn when the last write ended at least spacing ago,
    // else spacing after it.
    void do_arm();
    // The due write of round, unless flush or stop came first.
    void do_due_write(std::uint64_t round);
    // Writes the items and runs, in order, the done of every command it serves.
    void do_write();

    boost::asio::io_service& io_service_;
    Write write_;
    Clock::duration spacing_;
    boost::asio::steady_timer timer_;
    // A change not written yet: a write failed, or none has been made since.
    bool changed_;
    // A write is due (posted or on the timer).
    bool due_;
    // Tells a due write from one that flush or stop took the place of.
    std::uint64_t round_;
    std::vector<Done> waiting_;
    boost::optional<Clock::time_point> last_write_;
    std::size_t writes_;
};

} // namespace update
} // namespace orvantis
