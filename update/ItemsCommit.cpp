#include "ItemsCommit.hpp"

namespace orvantis {
namespace update {

ItemsCommit::ItemsCommit(boost::asio::io_service& io_service, const Write& write,
                         Clock::duration spacing)
    : io_service_(io_service),
      write_(write),
      spacing_(spacing),
      timer_(io_service),
      changed_(false),
      due_(false),
      round_(0),
      writes_(0)
{
}

void ItemsCommit::commit(bool changed, const Done& done)
{
    if (changed) {
        changed_ = true;
        do_arm();
    } else if (!due_) {
        // Whatever it saw is on the disk already (or a write failed, and was logged).
        if (done)
            done();
        return;
    }
    if (done)
        waiting_.push_back(done);
}

void ItemsCommit::flush()
{
    stop();
    // Every done that waits belongs to a change that waits.
    if (changed_)
        do_write();
}

void ItemsCommit::stop()
{
    due_ = false;
    ++round_;
    timer_.cancel();
}

void ItemsCommit::do_arm()
{
    if (due_)
        return;
    due_ = true;
    const std::uint64_t round = ++round_;
    const boost::shared_ptr<ItemsCommit> self = shared_from_this();
    const Clock::time_point now = Clock::now();
    if (!last_write_ || now - *last_write_ >= spacing_) {
        io_service_.post([self, round] { self->do_due_write(round); });
        return;
    }
    timer_.expires_at(*last_write_ + spacing_);
    timer_.async_wait([self, round](const boost::system::error_code& error) {
        if (!error)
            self->do_due_write(round);
    });
}

void ItemsCommit::do_due_write(std::uint64_t round)
{
    if (!due_ || round != round_)
        return;
    due_ = false;
    do_write();
}

void ItemsCommit::do_write()
{
    std::vector<Done> served;
    served.swap(waiting_);
    ++writes_;
    // A failed write leaves the change waiting for the next write (the next change's, or
    // the flush at stop), but the commands it serves are answered all the same, as when
    // each command wrote the file itself: the items in memory hold their change.
    changed_ = !write_();
    last_write_ = Clock::now();
    for (const Done& done : served)
        done();
}

} // namespace update
} // namespace orvantis
