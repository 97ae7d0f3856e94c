#pragma once

#include "util/ChildSpawn.hpp"
#include "util/ProcessGroupScan.hpp"
#include "util/RunningChild.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {

// One child process followed on an I/O service, never by blocking it: its standard
// output (a pipe) and its end (a pidfd) are watched with asynchronous descriptors, and
// its bounds are timers. The caller's completion comes once, on a later turn: when the
// child has ended and its output is closed or has been quiet for the grace period, or
// when the bound has passed. A child still running then is left running; it is reaped
// and its pipe drained when it ends, so that no zombie stays and it never writes into a
// closed pipe. A child in a process group of its own has ended when its whole group has:
// past the bound the group gets SIGTERM, then SIGKILL after the kill wait, and the
// completion comes when the group has ended, or one more kill wait later. A group that
// nobody follows any more (its I/O service is destroyed, as when the daemon stops) gets
// SIGTERM. A child in a session of its own writes through a reader of its own (see
// spawn_child) and is never signalled on its own account: its output is dropped after the
// completion, and only end_session ends it. The child is a program, or the daemon itself
// forked (no exec) to run a body.
class ChildProcess : public boost::enable_shared_from_this<ChildProcess> {
public:
    typedef std::chrono::steady_clock Clock;
    typedef Clock::duration Duration;

    // How the child is run and followed; the defaults are those of a program start.
    struct Options {
        Options();
        // The longest wait for the completion (10 s); for a group, the time before it is ended.
        Duration bound;
        // How long output may still come after the end, once it has stopped coming (200 ms).
        Duration exit_grace;
        // The child runs in a process group of its own (false).
        bool own_group;
        // The child runs in a session of its own, its output read by a reader of its own
        // (false); not with own_group.
        bool own_session;
        // The wait between SIGTERM and SIGKILL to the group, and after SIGKILL (5 s).
        Duration kill_wait;
        // How often a group whose leader has ended is looked at, with kill(-pgid, 0) (50 ms).
        Duration group_poll;
        // The shortest time between two reads of all of /proc for such a group, which
        // tell whether its members still run or have ended and wait to be reaped (1 s).
        Duration group_scan_interval;
        // Gets the output as it comes, until the completion, instead of Outcome::output;
        // empty: the output is collected.
        boost::function<void(const char* bytes, std::size_t size)> output_sink;
    };

    // What the completion tells.
    struct Outcome {
        // False when the pipe or the child could not be created or the program could not
        // be executed.
        bool started = false;
        // The exit code, 128 plus the signal number when a signal ended the child, or -1
        // when it had not ended (or was reaped elsewhere).
        int exit_status = -1;
        // The bound passed before the child (or its group) had ended.
        bool timed_out = false;
        // Its standard output in pieces of at most 127 bytes (a piece also ends after a
        // line feed), each up to its first NUL byte, at most OUTPUT_LIMIT bytes in all.
        std::string output;
    };
    typedef boost::function<void(const Outcome&)> Completion;

    // The most output collected from one child; the rest is read and dropped.
    static constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;

    // Runs program (an absolute path) with args on io_service; completion gets the
    // outcome on a later turn. running, when given, is cleared once the child has been
    // reaped and its pipe drained (or nothing was started).
    static void run(boost::asio::io_service& io_service, const std::string& program,
                    const std::vector<std::string>& args, const Options& options,
                    const Completion& completion,
                    const RunningChild::Flag& running = RunningChild::Flag());
    // Forks this process to run body (fork_child) and follows the child as run does; its
    // output is what body writes to its pipe.
    static void fork(boost::asio::io_service& io_service, const ForkedChildBody& body,
                     const Options& options, const Completion& completion);
    // Ends a child in a session of its own that still runs and has not been reaped: its
    // group gets SIGTERM, then SIGKILL after the kill wait, and ended comes on a later turn
    // once nothing of it is followed any more (it has been reaped and its running flag
    // cleared), or one more kill wait after SIGKILL. False, with nothing done, for any
    // other child.
    bool end_session(const boost::function<void()>& ended);
    // Calls finished once on a later turn, when nothing of the child is followed any more: it
    // has been reaped and its running flag cleared (at once when that is so already).
    void when_finished(const boost::function<void()>& finished);
    // The child's process number, -1 when nothing was started; the number of its group too
    // for a child in a group or a session of its own.
    pid_t pid() const { return pid_; }
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    ChildProcess(boost::asio::io_service& io_service, const Options& options,
                 const Completion& completion, const RunningChild::Flag& running);

    // Forks the child and begins to watch it; false when nothing runs.
    bool begin(const std::string& program, const std::vector<std::string>& args);
    bool begin_forked(const ForkedChildBody& body);
    // Watches the child that runs, whose output comes on output.
    void follow(FileDescriptor& output);
    // Reads the output once more.
    void read_output();
    void on_output(const boost::system::error_code& error, std::size_t size);
    // Adds what came to the output text, until the completion.
    void collect(const char* bytes, std::size_t size);
    // Appends the piece begun so far.
    void flush_piece();
    // Waits for the pidfd to tell the child's exit.
    void wait_for_exit();
    void on_exit_readable();
    // Reaps the child when it has exited.
    void reap();
    // Takes every step that what has happened allows, and arms the next look.
    void advance();
    // The child (with its group) has ended.
    bool child_ended();
    // Whether a member of the child's group still runs: kill(-pgid, 0) at every look, then
    // the reads of /proc (at most one every group_scan_interval), two of which must find
    // none running.
    bool group_runs();
    // The time of the next look, or the largest time point when nothing needs one.
    Clock::time_point next_look() const;
    // Arms the next look for when, replacing the one pending.
    void arm_look(Clock::time_point when);
    // Arms the bound (or a kill wait) for wait from now.
    void arm_bound(Duration wait);
    // The bound or a kill wait has passed: completes, or signals the group.
    void on_bound(const boost::system::error_code& error);
    // The kill wait of end_session has passed: SIGKILL, or ended after that.
    void on_end_wait(const boost::system::error_code& error);
    // Signals the child's group, or the child alone when it has left that group.
    void signal_session(int signal_number);
    // Hands the child's end to whoever asked end_session for it, once.
    void report_ended();
    // Calls the completion once.
    void complete();
    // Completed, reaped and drained: nothing is left to follow.
    bool done() const;
    // Stops watching and clears the running flag.
    void finish();

    Options options_;
    // Called once, then emptied.
    Completion completion_;
    // Cleared once nothing of the child is followed any more.
    RunningChild::Flag running_;
    // The child, -1 when none runs.
    pid_t pid_ = -1;
    // The reading end of the child's standard output; closed at its end.
    boost::asio::posix::stream_descriptor output_;
    // The pidfd; closed once the child is reaped, absent when the kernel gave none.
    boost::asio::posix::stream_descriptor exit_;
    // The bound, then the kill waits.
    boost::asio::steady_timer bound_timer_;
    // The grace period and the looks at an ended leader's group.
    boost::asio::steady_timer look_timer_;
    // The kill waits of end_session.
    boost::asio::steady_timer end_timer_;
    // Called once nothing of the child that end_session ends is followed; then emptied.
    boost::function<void()> session_ended_;
    // Called once nothing of the child is followed; then emptied.
    std::vector<boost::function<void()>> finished_waiters_;
    // Nothing of the child is followed any more.
    bool finished_ = false;
    // The signals of end_session sent: 1 after SIGTERM, 2 after SIGKILL.
    int end_stage_ = 0;
    // The reads of /proc of this I/O service.
    ProcessGroupScan& scan_;
    // When the child was reaped.
    Clock::time_point reaped_at_;
    // The first read that found no member of the group running since, or 0.
    unsigned long ended_in_read_ = 0;
    // When the look pending on look_timer_ comes; the largest time point when none.
    Clock::time_point look_at_ = Clock::time_point::max();
    // What one read of the output takes.
    std::array<char, 4096> buffer_;
    // The output collected for the completion, and the piece begun.
    std::string output_text_;
    std::string piece_;
    // The program runs (its exec succeeded).
    bool started_ = false;
    // In a session of its own: where the child reports a failed exec.
    FileDescriptor exec_report_;
    // The child was reaped, by this object or elsewhere.
    bool reaped_ = false;
    // The child, with its group, has ended.
    bool ended_ = false;
    // The completion was called.
    bool completed_ = false;
    // The bound passed before the end.
    bool timed_out_ = false;
    // As Outcome::exit_status.
    int exit_status_ = -1;
    // The kill waits begun: 1 after SIGTERM, 2 after SIGKILL.
    int kill_stage_ = 0;
    // Since when no output has come after the end.
    Clock::time_point quiet_since_;
};

} // namespace orvantis
