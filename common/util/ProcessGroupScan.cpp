/*
 * Keeps the last read of /proc and answers from it until it is as old as the caller's interval, so
 * callers with different groups share one read.
 */
#include "util/ProcessGroupScan.hpp"

#include "util/ChildSpawn.hpp"

namespace orvantis {

boost::asio::io_service::id ProcessGroupScan::id;

ProcessGroupScan::ProcessGroupScan(boost::asio::io_service& io_service)
    : boost::asio::io_service::service(io_service)
{
}

ProcessGroupScan::Answer ProcessGroupScan::look(pid_t pgid, Clock::time_point since,
                                                Clock::duration interval, unsigned long& read)
{
    const Clock::time_point now = Clock::now();
    // The first read is told by the count, since subtracting time_point::min() from now would
    // overflow.
    if (reads_ == 0 || now - read_at_ >= interval) {
        read_ = read_live_groups(live_);
        // The time is the one taken before the read. With an interval of 100 ms and a read at 0, a
        // call at 60 with since 50 gets NOT_YET; a call at 100 reads again.
        read_at_ = now;
        ++reads_;
    }
    read = reads_;
    if (read_at_ < since)
        return NOT_YET;
    return !read_ || live_.count(pgid) ? LIVE : ENDED;
}

} // namespace orvantis
