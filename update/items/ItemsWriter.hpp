#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvantis {
namespace update {

// Writes the items file on a thread of its own, one write at a time: a write syncs the file
// and its folder, which on a disk that others keep busy takes the better part of a second,
// and the loop never waits for it. The end of each write is handed to the loop.
class ItemsWriter : public boost::enable_shared_from_this<ItemsWriter> {
public:
    // One write of the items as they were when it was made: empty, or why it failed.
    typedef std::function<std::string()> Job;
    // Hears the end of a write, on the loop: empty, or why it failed.
    typedef std::function<void(const std::string& error)> Written;

    // threaded: writes on a thread of its own (the daemon's), or each at once in the call
    // that begins it (for tests that read what the write did).
    ItemsWriter(boost::asio::io_service& io_service, bool threaded);
    ~ItemsWriter();
    ItemsWriter(const ItemsWriter&) = delete;
    ItemsWriter& operator=(const ItemsWriter&) = delete;

    // Starts the thread; without one, writes are made at once.
    void start();
    // Hands on the end of the write under way (finish), then ends the thread.
    void stop();
    // Begins job while no write is under way; written hears its end on the loop.
    void write(const Job& job, const Written& written);
    // Whether a write is under way: begun, and its end not heard yet.
    bool busy() const { return static_cast<bool>(written_); }
    // Waits for the write under way, if any, and hands its end to its written now.
    void finish();

private:
    // The thread: makes each job it is given.
    void do_run();
    // Hands the end of write number to its written, unless finish did.
    void do_deliver(std::uint64_t number);
    // Takes the end of the write under way and hands it on.
    void do_written(const std::string& error);

    boost::asio::io_service& io_service_;
    bool threaded_;
    // On the loop: the written of the write under way, and its number.
    Written written_;
    std::uint64_t number_ = 0;
    // What the thread and the loop share, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    boost::optional<Job> job_;
    std::uint64_t job_number_ = 0;
    boost::optional<std::string> error_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace update
} // namespace orvantis
