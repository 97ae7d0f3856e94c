/*
 * Blocks a thread on the pipe's read end without draining it, so one request wakes every waiter,
 * later ones included.
 */
#include "boost/application/aspects/wait_for_termination_request_impl.hpp"

#include <cerrno>
#include <sys/select.h>

namespace boost {
namespace application {

void wait_for_termination_request_impl::wait()
{
    const int fd = pipe_.read_fd();
    for (;;) {
        // select overwrites the set, so it is filled again for each retry.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (::select(fd + 1, &readable, nullptr, nullptr, nullptr) >= 0 || errno != EINTR)
            return;
    }
}

} // namespace application
} // namespace boost
