/*
 * Decides what a restart does with the processes that hold a program's UDP port: leave them, wait
 * for them or end them. One path takes a sample before the restart's probe, then compares later
 * samples until the program shows progress or counts as hung. The other follows an answered stop:
 * it waits for the holders and the daemon's own start, and ends what remains when allowed. Both
 * share the timer, the walk and the list of targets, and run as chained handlers on the I/O
 * service. The handlers hold the object through shared_from_this, so it must be owned by a
 * shared_ptr before these calls.
 */
#include "instance/RunningInstance.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/ChildProcess.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

RunningInstance::Settings::Settings()
    : stop_end_wait(std::chrono::seconds(10)), sample_gap(std::chrono::seconds(3)),
      full_span(std::chrono::seconds(30)), lookup(&ReceivingSocket::look_up)
{
}

// Path and port are copied here, so a program that registers elsewhere during the restart does not
// move the lookups. The mask keeps the low 16 bits: an item port of 70000 becomes 4464.
RunningInstance::RunningInstance(boost::asio::io_service& io_service, const Settings& settings,
                                 const AutoUpdateItemPtr& item, unsigned short own_port,
                                 const Prober& prober)
    : io_service_(io_service), settings_(settings), item_(item), path_(item->host),
      port_(static_cast<unsigned short>(item->port & 0xFFFF)), own_port_(own_port), prober_(prober),
      timer_(io_service)
{
}

void RunningInstance::cancel()
{
    // The flag is needed besides the timer's cancel: a wait that has already expired may have its
    // handler queued without an error, and the handlers test the flag for that case.
    cancelled_ = true;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

void RunningInstance::finish(const Done& done)
{
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    // The flag is read when the posted turn runs, not when it is posted, so a cancel in between
    // still suppresses done.
    io_service_.post([self, done] {
        if (!self->cancelled_)
            done();
    });
}

void RunningInstance::search(const std::vector<ino_t>& sockets, const Done& found)
{
    sockets_ = sockets;
    search_.reset(new InstanceSearch(path_, sockets));
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    // The first step is posted too, so found does not run inside the call to search, however short
    // the walk is.
    io_service_.post([self, found] { self->do_search_step(found); });
}

void RunningInstance::do_search_step(const Done& found)
{
    if (cancelled_)
        return;
    // A step at a time, so that the daemon serves everything else in between.
    if (!search_->walk_until(Clock::now() + settings_.ending.step)) {
        const boost::shared_ptr<RunningInstance> self = shared_from_this();
        io_service_.post([self, found] { self->do_search_step(found); });
        return;
    }
    program_ = search_->program();
    targets_.clear();
    // The pidfds stay null until on_answer_holders opens them, which is why targets_outside tests
    // for null.
    for (const InstanceSearch::Holder& holder : search_->holders())
        targets_.push_back({holder, nullptr});
    found();
}

void RunningInstance::take_first_sample(const Done& done)
{
    first_found_ = settings_.lookup(port_, own_port_);
    // With a reason here sampled_ stays false, and first_found_ is kept so that end_if_hung can
    // log the same reason later. done is still called.
    if (!ReceivingSocket::why_not_one(first_found_).empty()) {
        finish(done);
        return;
    }
    // Copied by value because the walk spans several turns. The sample is built from this row,
    // looked up before the walk began.
    const UdpSocketRow socket = first_found_.sockets.front();
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    search({socket.inode}, [self, socket, done] { self->on_first_holders(socket, done); });
}

void RunningInstance::on_first_holders(const UdpSocketRow& socket, const Done& done)
{
    if (!targets_.empty()) {
        // The sample comes before the probe, or the probe's own datagram could count in the state
        // that later samples are compared with.
        first_ = ProgressTest::take(socket, holders());
        sampled_ = true;
        // The flag lives in its own shared allocation, held by the probe's callback, so an answer
        // that comes after this object is gone still writes to valid memory.
        const std::shared_ptr<bool> answered = std::make_shared<bool>(false);
        answered_ = answered;
        prober_([answered] { *answered = true; });
    }
    done();
}

std::vector<InstanceSearch::Holder> RunningInstance::holders() const
{
    std::vector<InstanceSearch::Holder> holders;
    for (const InstanceEnd::Target& target : targets_)
        holders.push_back(target.holder);
    return holders;
}

void RunningInstance::nothing_ended(const std::string& why) const
{
    log_warning("Nothing of the program is ended:", outside(path_), ",why:", why);
}

void RunningInstance::end_if_hung(const Done& done)
{
    if (!sampled_) {
        // Reasons are tried from the earliest step on: the socket lookup, then the walk, then the
        // plain case that no holder was found.
        std::string why = ReceivingSocket::why_not_one(first_found_);
        if (why.empty())
            why = search_ && !search_->reason().empty()
                      ? search_->reason()
                      : "no process of the program holds its port";
        nothing_ended(why);
        finish(done);
        return;
    }
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    // Counted from the first sample, not from this call. With a gap of 3 s and a call 5 s after
    // the sample, the expiry has passed and the handler runs on the next turns.
    timer_.expires_at(first_.at + settings_.sample_gap);
    timer_.async_wait([self, done](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted && !self->cancelled_)
            self->on_sample(done);
    });
}

void RunningInstance::on_sample(const Done& done)
{
    const ReceivingSocket::Found found = settings_.lookup(port_, own_port_);
    // An empty why means that nothing speaks against a hang so far. The socket is looked up
    // afresh, while the holders are those of the first walk.
    std::string why = ReceivingSocket::why_not_one(found);
    if (why.empty()) {
        const ProgressTest::Sample latest = ProgressTest::take(found.sockets.front(), holders());
        why = ProgressTest::why_not_hung(first_, latest, *answered_, settings_.sample_gap);
        if (why.empty()) {
            const std::string not_yet =
                ProgressTest::why_not_yet(first_, latest, settings_.full_span);
            if (!not_yet.empty()) {
                watch_on(latest, not_yet, done);
                return;
            }
        }
    }
    // Cleared in the same turn in which end_targets sets ending_, so no other handler sees
    // holds_starts false between the two.
    watching_ = false;
    const boost::shared_ptr<ChildProcess> own = item_->last_start.follower();
    // Without an own start the group is 0, which leaves out no holder.
    std::vector<InstanceEnd::Target> targets = targets_outside(own ? own->pid() : 0);
    if (why.empty() && targets.empty())
        why = "its processes are the daemon's own start, which the restart ends";
    if (!why.empty()) {
        nothing_ended(why);
        done();
        return;
    }
    end_targets(std::move(targets), "The program is hung, so end it:", done);
}

void RunningInstance::watch_on(const ProgressTest::Sample& latest, const std::string& why,
                               const Done& done)
{
    if (!watching_)
        log_warning("Nothing of the program is ended yet:", outside(path_), ",why:", why);
    watching_ = true;
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    // The last sample falls on the end of the span, not past it. With the defaults and the first
    // sample at 0 s, a sample at 28 s gives min(31, 30), so the next is due at 30 s.
    timer_.expires_at(std::min(latest.at + settings_.sample_gap, first_.at + settings_.full_span));
    timer_.async_wait([self, done](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted && !self->cancelled_)
            self->on_sample(done);
    });
}

void RunningInstance::end_targets(std::vector<InstanceEnd::Target> targets,
                                  const std::string& warning, const Done& done)
{
    ending_ = true;
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    InstanceEnd::run(io_service_, path_, program_, sockets_, std::move(targets), settings_.ending,
                     warning, [self, done](const InstanceEnd::Report& report) {
                         // Cleared before done, so that a done which asks holds_starts may start
                         // the program, and cleared after a cancel too.
                         self->ending_ = false;
                         if (!report.refusal.empty())
                             self->nothing_ended(report.refusal);
                         if (!self->cancelled_)
                             done();
                     });
}

std::vector<InstanceEnd::Target> RunningInstance::targets_outside(pid_t own_group) const
{
    std::vector<InstanceEnd::Target> targets;
    for (const InstanceEnd::Target& target : targets_) {
        if (target.pidfd && target.pidfd->ended())
            continue;
        ProcessStat stat;
        // A process whose stat can not be read stays a target. The comparison with the own start's
        // pid relies on that start leading its process group.
        if (own_group > 0 && target.holder.folder->read_stat(stat) && stat.group == own_group)
            continue;
        targets.push_back(target);
    }
    return targets;
}

void RunningInstance::end_after_answer(bool may_end, const Done& done)
{
    // Kept in a member because the ends of several waits and the timer all lead to it; whichever
    // comes last or first takes it out.
    answer_done_ = done;
    const ReceivingSocket::Found found = settings_.lookup(port_, own_port_);
    std::vector<ino_t> sockets;
    for (const UdpSocketRow& row : found.sockets)
        sockets.push_back(row.inode);
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    if (sockets.empty()) {
        // Holders from the first sample must not be waited for when the port has no socket now.
        // The daemon's own start is still waited for.
        targets_.clear();
        io_service_.post([self, may_end] {
            if (!self->cancelled_)
                self->on_answer_holders(may_end);
        });
        return;
    }
    search(sockets, [self, may_end] { self->on_answer_holders(may_end); });
}

void RunningInstance::on_answer_holders(bool may_end)
{
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    waiting_ = 1; // until every wait has begun
    bool unwaitable = false;
    for (InstanceEnd::Target& target : targets_) {
        target.pidfd = std::make_shared<PidFd>(io_service_);
        std::string error;
        // Opened before the folder is read again: the pidfd then refers to one process, and a
        // folder still readable afterwards shows that it is the one the walk found.
        const PidFd::Outcome opened = target.pidfd->open(target.holder.pid, error);
        ProcessStat stat;
        if (opened == PidFd::FAILED) {
            log_error("Can not wait for the end of the process through a pidfd:", target.holder.pid,
                      ",", error);
            unwaitable = true; // it is given the whole wait
            continue;
        }
        // Gone, or another process that took its number since its folder was read.
        if (opened == PidFd::GONE || !target.holder.folder->read_stat(stat)) {
            target.pidfd->close();
            continue;
        }
        ++waiting_;
        target.pidfd->async_wait_end([self] { self->on_answer_part_ended(); });
    }
    const boost::shared_ptr<ChildProcess> own = item_->last_start.follower();
    if (own) {
        ++waiting_;
        own->when_finished([self] { self->on_answer_part_ended(); });
    }
    if (unwaitable)
        ++waiting_; // only the wait's end ends it
    // More than the placeholder's 1 means a real wait. Two processes and the own start give 1 + 2
    // + 1 = 4; the call at the end leaves 3, and three ends bring it to 0.
    if (waiting_ > 1) {
        const std::string processes = InstanceEnd::process_list(targets_);
        std::string waited = processes.empty() ? "" : ",processes:" + processes;
        if (own)
            waited += processes.empty() ? ",the daemon's own start" : ",and the daemon's own start";
        log_info("The program answered the stop,wait for it to end:", outside(path_), waited);
    }
    // Armed before the placeholder is given back, because that call cancels the timer when nothing
    // is left to wait for.
    timer_.expires_after(settings_.stop_end_wait);
    timer_.async_wait([self, may_end](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted && !self->cancelled_)
            self->on_stop_end_wait(may_end);
    });
    on_answer_part_ended();
}

void RunningInstance::on_answer_part_ended()
{
    // A count of 0 means that the waits were closed already, by the last end or by the time-out. A
    // late end must not wrap the unsigned count.
    if (cancelled_ || waiting_ == 0 || --waiting_ > 0)
        return;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    Done done;
    std::swap(done, answer_done_);
    done();
}

void RunningInstance::on_stop_end_wait(bool may_end)
{
    // Cancelling the timer does not recall a handler already queued, so the time-out can still
    // arrive after the last end.
    if (waiting_ == 0)
        return; // it ended meanwhile
    // Closes the count, so that processes ending from now on do not call done while their ending
    // is under way.
    waiting_ = 0;
    if (!may_end) {
        log_info("The program still runs after its time to end since it answered the stop,"
                 "nothing is signalled:",
                 outside(path_));
        Done done;
        std::swap(done, answer_done_);
        done();
        return;
    }
    end_parts_ = 1; // until every part has begun
    const boost::shared_ptr<RunningInstance> self = shared_from_this();
    const boost::shared_ptr<ChildProcess> own = item_->last_start.follower();
    pid_t own_group = 0;
    // The group is left out of the targets just when end_session has taken the session on.
    // Otherwise its members stay targets and are ended through their pidfds.
    if (own && own->end_session([self] { self->on_end_part_done(); })) {
        log_warning("The last start still runs, so end it before this restart of:", outside(path_));
        ++end_parts_;
        own_group = own->pid();
    }
    std::vector<InstanceEnd::Target> targets = targets_outside(own_group);
    if (!targets.empty()) {
        // The targets count as one part, however many they are. With the own start as well the
        // count is 1 + 1 + 1 = 3, and the call below leaves 2.
        ++end_parts_;
        end_targets(std::move(targets),
                    "The program did not end in its time after it answered the stop, so end it:",
                    [self] { self->on_end_part_done(); });
    }
    on_end_part_done();
}

void RunningInstance::on_end_part_done()
{
    if (end_parts_ == 0 || --end_parts_ > 0 || cancelled_)
        return;
    Done done;
    // Emptied before the call, so done can not run twice and what it captured is let go
    // afterwards.
    std::swap(done, answer_done_);
    done();
}

} // namespace update
} // namespace orvantis
