/*
 * Carries one job at a time from the loop to a worker thread and brings its result back. write
 * stores the job under a number, do_run makes it and leaves the result in error_, and then the
 * posted do_deliver or a waiting finish, whichever comes first, takes the result and calls
 * written. Without a thread the job runs inside write, but its end still comes later.
 */
#include "items/ItemsWriter.hpp"

#include "log/Logger.hpp"

#include <boost/weak_ptr.hpp>

#include <system_error>

namespace orvantis {
namespace update {

ItemsWriter::ItemsWriter(boost::asio::io_service& io_service, bool threaded)
    : io_service_(io_service), threaded_(threaded)
{
}

ItemsWriter::~ItemsWriter()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ItemsWriter::start()
{
    // ItemsCommit calls this before each write, so a running thread is left as it is.
    if (!threaded_ || thread_.joinable())
        return;
    try {
        thread_ = std::thread([this] { do_run(); });
    } catch (const std::system_error& error) {
        log_error("The items file is written on the loop, no thread:", error.what());
        threaded_ = false;
    }
}

void ItemsWriter::stop()
{
    finish();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    threaded_ = false;
}

void ItemsWriter::write(const Job& job, const Written& written)
{
    written_ = written;
    const std::uint64_t number = ++number_;
    const boost::weak_ptr<ItemsWriter> weak = shared_from_this();
    if (!threaded_) {
        error_ = job();
        io_service_.post([weak, number] {
            if (const boost::shared_ptr<ItemsWriter> self = weak.lock())
                self->do_deliver(number);
        });
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        job_number_ = number;
        // A result left over here would end the wait in finish before this job is made.
        error_.reset();
    }
    wake_.notify_one();
}

void ItemsWriter::finish()
{
    if (!busy())
        return;
    std::string error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return error_.has_value(); });
        error = *error_;
        error_.reset();
    }
    do_written(error);
}

void ItemsWriter::do_run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || job_; });
        // The job is looked at before stopping_, so one queued ahead of the stop is still made.
        if (!job_)
            return;
        const Job job = *job_;
        job_.reset();
        const std::uint64_t number = job_number_;
        lock.unlock();
        const std::string error = job();
        lock.lock();
        error_ = error;
        ended_.notify_all();
        const boost::weak_ptr<ItemsWriter> weak = shared_from_this();
        io_service_.post([weak, number] {
            if (const boost::shared_ptr<ItemsWriter> self = weak.lock())
                self->do_deliver(number);
        });
    }
}

void ItemsWriter::do_deliver(std::uint64_t number)
{
    // If finish took the end of write 3 and write 4 has begun, the delivery posted for 3 finds
    // number_ at 4 and leaves it alone.
    if (!busy() || number != number_)
        return; // finish handed it on already
    std::string error;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!error_)
            return;
        error = *error_;
        error_.reset();
    }
    do_written(error);
}

void ItemsWriter::do_written(const std::string& error)
{
    // Emptying written_ first makes busy() false during the call; otherwise ItemsCommit::do_arm
    // would leave the next write to an end that has already passed.
    Written written;
    written.swap(written_);
    written(error);
}

} // namespace update
} // namespace orvantis
