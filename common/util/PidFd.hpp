#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/function.hpp>

#include <memory>
#include <string>

#include <sys/types.h>

namespace orvantis {

// One process held by a pidfd: a signal sent through it reaches that process or none, never
// another that took its number since, and the descriptor turns readable once the process has
// ended, whether or not its parent has reaped it yet. Waits are asynchronous on the I/O
// service.
class PidFd {
public:
    // What open and send_signal found.
    enum Outcome { DONE, GONE, FAILED };

    explicit PidFd(boost::asio::io_service& io_service);
    ~PidFd();
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;

    // Takes a pidfd of process pid, in place of the one held: DONE; GONE when no such process
    // runs; FAILED with the reason when the kernel gives none.
    Outcome open(pid_t pid, std::string& error);
    bool is_open() const { return descriptor_.is_open(); }
    // The process's number as it was opened, -1 before.
    pid_t pid() const { return pid_; }
    // Whether the process has ended, looked at without waiting; true when no pidfd is held.
    bool ended() const;
    // Sends signal_number through the pidfd: DONE; GONE when the process has ended; FAILED
    // with the reason when it could not be sent (or no pidfd is held).
    Outcome send_signal(int signal_number, std::string& error);
    // Calls ended once the process has ended, on a later turn; never after close.
    void async_wait_end(const boost::function<void()>& ended);
    // Lets the process go: a wait pending is dropped.
    void close();

private:
    boost::asio::posix::stream_descriptor descriptor_;
    pid_t pid_ = -1;
    // Lives as long as the descriptor held: a wait counts only while its own does.
    std::shared_ptr<bool> held_;
};

} // namespace orvantis
