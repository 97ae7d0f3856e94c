#include "items/ItemsCommit.hpp"

#include "log/Logger.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

ItemsCommit::Timing::Timing()
    : spacing(std::chrono::milliseconds(200)),
      first_retry(std::chrono::seconds(1)),
      retry(std::chrono::seconds(2))
{
}

ItemsCommit::ItemsCommit(boost::asio::io_service& io_service, const Prepare& prepare,
                         const Timing& timing, bool threaded)
    : io_service_(io_service),
      prepare_(prepare),
      timing_(timing),
      timer_(io_service),
      writer_(boost::make_shared<ItemsWriter>(io_service, threaded)),
      changed_(false),
      due_(false),
      retry_due_(false),
      failures_(0),
      round_(0),
      writes_(0)
{
}

void ItemsCommit::commit(bool changed, const Done& done)
{
    if (changed) {
        changed_ = true;
        do_arm();
    } else if (!due_ || retry_due_) {
        // Whatever it saw is on the disk already, or in the write under way (or a write
        // failed, was logged and is tried again).
        if (!done)
            return;
        if (writer_->busy())
            served_.push_back(done);
        else
            done();
        return;
    }
    if (done)
        waiting_.push_back(done);
}

void ItemsCommit::flush()
{
    do_cancel();
    writer_->finish(); // its end may make another write due: that one is made here
    do_cancel();
    // Every done that waits belongs to a change that waits.
    if (!changed_)
        return;
    do_written(do_take_write()(), true);
}

void ItemsCommit::stop()
{
    do_cancel();
    writer_->stop();
}

void ItemsCommit::do_cancel()
{
    due_ = false;
    retry_due_ = false;
    ++round_;
    timer_.cancel();
}

void ItemsCommit::do_arm()
{
    if (due_ && !retry_due_)
        return;
    // A change is written at the spacing, not at the retry's time.
    if (retry_due_)
        do_cancel();
    due_ = true;
    // The end of the write under way arms it, spacing after that end.
    if (writer_->busy())
        return;
    const std::uint64_t round = ++round_;
    const Clock::time_point now = Clock::now();
    if (!last_write_ || now - *last_write_ >= timing_.spacing) {
        const boost::shared_ptr<ItemsCommit> self = shared_from_this();
        io_service_.post([self, round] { self->do_due_write(round); });
        return;
    }
    do_arm_at(*last_write_ + timing_.spacing, round);
}

void ItemsCommit::do_arm_retry()
{
    if (due_)
        return;
    due_ = true;
    retry_due_ = true;
    do_arm_at(*last_write_ + (failures_ == 1 ? timing_.first_retry : timing_.retry), ++round_);
}

void ItemsCommit::do_arm_at(Clock::time_point time, std::uint64_t round)
{
    const boost::shared_ptr<ItemsCommit> self = shared_from_this();
    timer_.expires_at(time);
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
    retry_due_ = false;
    do_write();
}

void ItemsCommit::do_write()
{
    writer_->start();
    const boost::shared_ptr<ItemsCommit> self = shared_from_this();
    writer_->write(do_take_write(),
                   [self](const std::string& error) { self->do_written(error); });
}

ItemsWriter::Job ItemsCommit::do_take_write()
{
    served_.swap(waiting_);
    waiting_.clear();
    ++writes_;
    changed_ = false;
    return prepare_();
}

void ItemsCommit::do_written(const std::string& error, bool last)
{
    last_write_ = Clock::now();
    if (error.empty()) {
        failures_ = 0;
        save_log_.landed();
    } else {
        // The change waits for the retry (or the next change's write), but the commands it
        // serves are answered all the same: the items in memory hold their change, and the
        // file will as soon as a write lands.
        ++failures_;
        save_log_.failed(error, *last_write_, last);
        changed_ = true;
    }
    std::vector<Done> served;
    served.swap(served_);
    for (const Done& done : served)
        done();
    // Changes that came while it was under way wait for a write of their own.
    if (due_) {
        due_ = false;
        do_arm();
    } else if (!error.empty() && !last) {
        do_arm_retry();
    }
}

} // namespace update
} // namespace orvantis
