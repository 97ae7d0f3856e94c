/*
 * Ties one process to a descriptor that Asio watches: open takes it, send_signal and
 * async_wait_end act through it, and close gives it up. A token, held_, is made anew by each
 * successful open and dropped by close, and a wait remembers the token it began under, so a late
 * callback of an earlier descriptor stays silent. pid_ is only a record and keeps its value after
 * close.
 */
#include "util/PidFd.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvantis {

namespace {

std::string reason_of(const char* what, int code)
{
    return std::string(what) + std::strerror(code);
}

} // namespace

PidFd::PidFd(boost::asio::io_service& io_service) : descriptor_(io_service) {}

PidFd::~PidFd()
{
    close();
}

PidFd::Outcome PidFd::open(pid_t pid, std::string& error)
{
    close();
    pid_ = pid;
    if (pid <= 0) {
        error = "no such process";
        return FAILED;
    }
    // The header of glibc 2.36 declares pidfd_open without C linkage; the kernel makes the
    // descriptor close-on-exec.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // errno is saved at once, since building the message may change it.
        const int code = errno;
        if (code == ESRCH)
            return GONE;
        error = reason_of("pidfd_open failed:", code);
        return FAILED;
    }
    boost::system::error_code assigned;
    descriptor_.assign(fd, assigned);
    // A failed assign leaves fd with this function, so it has to be closed here or it would leak.
    if (assigned) {
        ::close(fd);
        error = "pidfd_open failed:" + assigned.message();
        return FAILED;
    }
    // A new token, not the old one revived: waits begun before this open stay expired.
    held_ = std::make_shared<bool>(true);
    return DONE;
}

bool PidFd::ended() const
{
    if (!descriptor_.is_open())
        return true;
    // native_handle has no const form, hence the cast; nothing is changed through it.
    pollfd look{const_cast<boost::asio::posix::stream_descriptor&>(descriptor_).native_handle(),
                POLLIN, 0};
    int ready;
    do
        ready = ::poll(&look, 1, 0);
    while (ready < 0 && errno == EINTR);
    // A poll that fails counts as not ended, so an error is never taken for the end of the
    // process.
    return ready > 0 && (look.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

PidFd::Outcome PidFd::send_signal(int signal_number, std::string& error)
{
    if (!descriptor_.is_open()) {
        error = "no pidfd held";
        return FAILED;
    }
    if (::syscall(SYS_pidfd_send_signal, descriptor_.native_handle(), signal_number, nullptr, 0) ==
        0)
        return DONE;
    const int code = errno;
    if (code == ESRCH)
        return GONE;
    error = reason_of("pidfd_send_signal failed:", code);
    return FAILED;
}

void PidFd::async_wait_end(const boost::function<void()>& ended)
{
    if (!descriptor_.is_open()) {
        boost::asio::post(descriptor_.get_executor(), ended);
        return;
    }
    // Held weakly, so that a pending wait does not itself keep the token alive.
    const std::weak_ptr<bool> held = held_;
    descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [held, ended](const boost::system::error_code& error) {
                               // Closing aborts a wait still pending, but one already completed
                               // and queued arrives without that error; the expired token stops
                               // it.
                               if (error != boost::asio::error::operation_aborted &&
                                   !held.expired())
                                   ended();
                           });
}

void PidFd::close()
{
    held_.reset();
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

} // namespace orvantis
