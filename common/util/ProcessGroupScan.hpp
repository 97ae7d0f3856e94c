#pragma once

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <unordered_set>

#include <sys/types.h>

namespace orvantis {

// Which process groups still have a running member, as one read of every process's stat
// in /proc tells, shared by every child followed on one I/O service: however many groups
// are followed, /proc is read at most once in the shortest interval that they ask for.
// Members that have ended and wait to be reaped (zombies) do not count. A read lists the
// processes first and reads their stat after: a member that forks and ends in between
// hides its child from that read, so an end is better taken from two reads.
class ProcessGroupScan : public boost::asio::io_service::service {
public:
    typedef std::chrono::steady_clock Clock;
    // What a read tells of a group.
    enum Answer {
        LIVE,   // a member runs, or /proc could not be read
        ENDED,  // no member runs
        NOT_YET // the last read began before since: ask again later
    };

    static boost::asio::io_service::id id;

    explicit ProcessGroupScan(boost::asio::io_service& io_service);

    // The answer for the group pgid by a read begun at since or later: a new one when the
    // last is at least interval old, else the last one. read is the number of that read.
    Answer look(pid_t pgid, Clock::time_point since, Clock::duration interval,
                unsigned long& read);
    // The reads of /proc made so far.
    unsigned long reads() const { return reads_; }

private:
    void shutdown() override {}

    // When the last read began, and what it gave.
    Clock::time_point read_at_ = Clock::time_point::min();
    bool read_ = false;
    std::unordered_set<pid_t> live_;
    unsigned long reads_ = 0;
};

} // namespace orvantis
