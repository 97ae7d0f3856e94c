#include "util/ChildProcess.hpp"

#include "util/FileDescriptor.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include <signal.h>
#include <sys/wait.h>

namespace orvantis {
namespace {

// The largest piece of output appended at once.
const std::size_t output_piece_limit = 127;

// Hands a descriptor to an asynchronous one; closed when that fails.
void adopt(boost::asio::posix::stream_descriptor& descriptor, FileDescriptor& fd)
{
    boost::system::error_code error;
    descriptor.assign(fd.get(), error);
    if (!error)
        fd.release();
}

} // namespace

ChildProcess::Options::Options()
    : bound(std::chrono::seconds(10)), exit_grace(std::chrono::milliseconds(200)), own_group(false),
      own_session(false), kill_wait(std::chrono::seconds(5)),
      group_poll(std::chrono::milliseconds(50)), group_scan_interval(std::chrono::seconds(1))
{
}

ChildProcess::ChildProcess(boost::asio::io_service& io_service, const Options& options,
                           const Completion& completion, const RunningChild::Flag& running)
    : options_(options), completion_(completion), running_(running), output_(io_service),
      exit_(io_service), bound_timer_(io_service), look_timer_(io_service), end_timer_(io_service),
      scan_(boost::asio::use_service<ProcessGroupScan>(io_service))
{
}

ChildProcess::~ChildProcess()
{
    // Nobody follows the group any more: it is not left running unwatched.
    if (options_.own_group && started_ && !ended_)
        ::kill(-pid_, SIGTERM);
    if (running_)
        running_->running.store(false);
}

void ChildProcess::run(boost::asio::io_service& io_service, const std::string& program,
                       const std::vector<std::string>& args, const Options& options,
                       const Completion& completion, const RunningChild::Flag& running)
{
    const boost::shared_ptr<ChildProcess> child(
        new ChildProcess(io_service, options, completion, running));
    if (!child->begin(program, args))
        io_service.post([child] { child->complete(); });
}

void ChildProcess::fork(boost::asio::io_service& io_service, const ForkedChildBody& body,
                        const Options& options, const Completion& completion)
{
    const boost::shared_ptr<ChildProcess> child(
        new ChildProcess(io_service, options, completion, RunningChild::Flag()));
    if (!child->begin_forked(body))
        io_service.post([child] { child->complete(); });
}

bool ChildProcess::begin(const std::string& program, const std::vector<std::string>& args)
{
    FileDescriptor output;
    int exec_error = 0;
    const ChildGrouping grouping = options_.own_session ? ChildGrouping::own_session
                                   : options_.own_group ? ChildGrouping::own_group
                                                        : ChildGrouping::callers;
    // A program in a session of its own sets up its reader before its exec: the loop does
    // not wait for that; a failed exec is read when the child has ended.
    FileDescriptor* exec_report = options_.own_session ? &exec_report_ : nullptr;
    if (!spawn_child(program, args, &output, grouping, pid_, exec_error, exec_report)) {
        pid_ = -1;
        return false;
    }
    if (exec_error != 0) {
        int status = 0;
        wait_for_child(pid_, status, 0); // it ends at once
        pid_ = -1;
        return false;
    }
    follow(output);
    return true;
}

bool ChildProcess::begin_forked(const ForkedChildBody& body)
{
    FileDescriptor output;
    if (!fork_child(body, output, options_.own_group, pid_)) {
        pid_ = -1;
        return false;
    }
    follow(output);
    return true;
}

void ChildProcess::follow(FileDescriptor& output)
{
    started_ = true;
    if (running_)
        running_->follower = shared_from_this();
    adopt(output_, output);
    FileDescriptor exit_fd(open_exit_descriptor(pid_));
    if (exit_fd.valid())
        adopt(exit_, exit_fd);
    arm_bound(options_.bound);
    if (output_.is_open())
        read_output();
    if (exit_.is_open())
        wait_for_exit();
    arm_look(next_look());
}

void ChildProcess::read_output()
{
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    output_.async_read_some(boost::asio::buffer(buffer_),
                            [self](const boost::system::error_code& error, std::size_t size) {
                                self->on_output(error, size);
                            });
}

void ChildProcess::on_output(const boost::system::error_code& error, std::size_t size)
{
    if (error == boost::asio::error::operation_aborted)
        return; // closed by finish
    collect(buffer_.data(), size);
    if (size > 0 && ended_)
        quiet_since_ = Clock::now();
    if (error) {
        boost::system::error_code ignored;
        output_.close(ignored); // end of file, or nothing more can be read
    } else {
        read_output();
    }
    advance();
}

void ChildProcess::collect(const char* bytes, std::size_t size)
{
    if (completed_)
        return; // drained and dropped
    if (options_.output_sink) {
        options_.output_sink(bytes, size);
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        piece_ += bytes[i];
        if (bytes[i] == '\n' || piece_.size() == output_piece_limit)
            flush_piece();
    }
}

void ChildProcess::flush_piece()
{
    const std::size_t room = OUTPUT_LIMIT - std::min(output_text_.size(), OUTPUT_LIMIT);
    output_text_.append(piece_.c_str(), std::min(room, std::strlen(piece_.c_str())));
    piece_.clear();
}

void ChildProcess::wait_for_exit()
{
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    exit_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self](const boost::system::error_code& error) {
                         if (error != boost::asio::error::operation_aborted)
                             self->on_exit_readable();
                     });
}

void ChildProcess::on_exit_readable()
{
    reap();
    if (!reaped_) {
        // Readable, yet not reapable: looked at on the group's ticks from now on.
        boost::system::error_code ignored;
        exit_.close(ignored);
    }
    advance();
}

void ChildProcess::reap()
{
    if (reaped_ || pid_ < 0)
        return;
    int status = 0;
    const pid_t result = wait_for_child(pid_, status, WNOHANG);
    // Read once into a value of its own: GCC 12 at -O3 otherwise takes status, whose
    // address the call above was given, for a dangling pointer.
    const int ended = status;
    if (result == pid_)
        exit_status_ = exit_code_of(ended);
    else if (result == 0)
        return;
    reaped_ = true; // also when reaped elsewhere: the status is unknown
    reaped_at_ = Clock::now();
    boost::system::error_code ignored;
    exit_.close(ignored);
}

bool ChildProcess::end_session(const boost::function<void()>& ended)
{
    if (!options_.own_session || !started_ || reaped_ || end_stage_ > 0)
        return false;
    signal_session(SIGTERM);
    end_stage_ = 1;
    session_ended_ = ended;
    end_timer_.expires_after(options_.kill_wait);
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    end_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->on_end_wait(error); });
    return true;
}

void ChildProcess::when_finished(const boost::function<void()>& finished)
{
    if (finished_ || !started_) {
        boost::asio::post(end_timer_.get_executor(), finished);
        return;
    }
    finished_waiters_.push_back(finished);
}

void ChildProcess::on_end_wait(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || !session_ended_)
        return;
    reap();
    if (reaped_) {
        advance(); // finish reports the end
        return;
    }
    if (end_stage_ == 2) {
        report_ended(); // it did not end even so: whoever waits goes on
        return;
    }
    signal_session(SIGKILL);
    end_stage_ = 2;
    end_timer_.expires_after(options_.kill_wait);
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    end_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->on_end_wait(error); });
}

void ChildProcess::signal_session(int signal_number)
{
    // Unreaped, pid_ is still this child's, and so is the group it led; a child that has
    // left that group gets the signal alone.
    if (::kill(-pid_, signal_number) != 0)
        ::kill(pid_, signal_number);
}

void ChildProcess::report_ended()
{
    if (!session_ended_)
        return;
    boost::function<void()> ended;
    ended.swap(session_ended_);
    boost::system::error_code ignored;
    end_timer_.cancel(ignored);
    boost::asio::post(end_timer_.get_executor(), ended);
}

void ChildProcess::advance()
{
    if (!reaped_ && !exit_.is_open())
        reap(); // no pidfd: looked at on every tick
    if (!ended_ && child_ended()) {
        ended_ = true;
        quiet_since_ = Clock::now();
    }
    if (ended_ && !completed_ &&
        (!output_.is_open() || Clock::now() - quiet_since_ >= options_.exit_grace))
        complete();
    if (done()) {
        finish();
        return;
    }
    arm_look(next_look());
}

bool ChildProcess::child_ended()
{
    return reaped_ && (!options_.own_group || !group_runs());
}

bool ChildProcess::group_runs()
{
    if (!group_exists(pid_))
        return false;
    // Only what was still there after the leader had ended can tell the group's end, and
    // only a second read can show a member that the first missed.
    unsigned long read = 0;
    if (scan_.look(pid_, reaped_at_, options_.group_scan_interval, read) !=
        ProcessGroupScan::ENDED) {
        ended_in_read_ = 0;
        return true;
    }
    if (ended_in_read_ == 0)
        ended_in_read_ = read;
    return read == ended_in_read_;
}

ChildProcess::Clock::time_point ChildProcess::next_look() const
{
    Clock::time_point when = Clock::time_point::max();
    if (!reaped_ ? !exit_.is_open() : !ended_)
        when = Clock::now() + options_.group_poll;
    if (ended_ && !completed_ && output_.is_open())
        when = std::min(when, quiet_since_ + options_.exit_grace);
    return when;
}

void ChildProcess::arm_look(Clock::time_point when)
{
    if (when == look_at_)
        return;
    look_at_ = when;
    if (when == Clock::time_point::max()) {
        boost::system::error_code ignored;
        look_timer_.cancel(ignored);
        return;
    }
    look_timer_.expires_at(when);
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    look_timer_.async_wait([self, when](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted || self->look_at_ != when)
            return; // replaced by a later look
        self->look_at_ = Clock::time_point::max();
        self->advance();
    });
}

void ChildProcess::arm_bound(Duration wait)
{
    bound_timer_.expires_after(wait);
    const boost::shared_ptr<ChildProcess> self = shared_from_this();
    bound_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->on_bound(error); });
}

void ChildProcess::on_bound(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || completed_)
        return;
    if (!ended_)
        timed_out_ = true;
    if (!options_.own_group || ended_ || kill_stage_ == 2) {
        complete();
        advance();
        return;
    }
    ::kill(-pid_, kill_stage_ == 0 ? SIGTERM : SIGKILL);
    ++kill_stage_;
    arm_bound(options_.kill_wait);
}

void ChildProcess::complete()
{
    if (completed_)
        return;
    completed_ = true;
    flush_piece();
    if (ended_ && exec_report_of(exec_report_) != 0)
        started_ = false; // its exec failed: nothing ran
    exec_report_.reset();
    Outcome outcome;
    outcome.started = started_;
    outcome.exit_status = exit_status_;
    outcome.timed_out = timed_out_;
    outcome.output.swap(output_text_);
    if (options_.own_session) {
        // Its reader drops what comes from now on.
        boost::system::error_code ignored;
        output_.close(ignored);
    }
    // What the completion holds goes with it, and it sees the running flag as it stays.
    Completion completion;
    completion.swap(completion_);
    if (done())
        finish();
    completion(outcome);
}

bool ChildProcess::done() const
{
    return completed_ && (reaped_ || pid_ < 0) && !output_.is_open();
}

void ChildProcess::finish()
{
    boost::system::error_code ignored;
    bound_timer_.cancel(ignored);
    look_timer_.cancel(ignored);
    look_at_ = Clock::time_point::max();
    output_.close(ignored);
    exit_.close(ignored);
    if (running_)
        running_->running.store(false);
    finished_ = true;
    report_ended();
    std::vector<boost::function<void()>> waiters;
    waiters.swap(finished_waiters_);
    for (const boost::function<void()>& waiter : waiters)
        boost::asio::post(end_timer_.get_executor(), waiter);
}

} // namespace orvantis
