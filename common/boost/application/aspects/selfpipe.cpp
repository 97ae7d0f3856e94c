/*
 * Owns a pipe that is poked at its write end to make the read end readable, which wakes a thread
 * sleeping on it.
 */
#include "boost/application/aspects/selfpipe.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace boost {
namespace application {
namespace posix {

namespace {

void set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

selfpipe::selfpipe()
{
    if (::pipe(fds_) < 0)
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()),
            "in file '../../common/boost/application/aspects/selfpipe', line 52: selfpipe() "
            "failed");
    set_non_blocking(fds_[0]);
    set_non_blocking(fds_[1]);
}

selfpipe::~selfpipe()
{
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void selfpipe::poke()
{
    const char byte = 0;
    // With the pipe full, the non-blocking write fails instead of hanging the caller; the bytes
    // already in it keep the read end readable, so no wake-up is lost.
    const ssize_t written = ::write(fds_[1], &byte, 1);
    (void)written;
}

} // namespace posix
} // namespace application
} // namespace boost
