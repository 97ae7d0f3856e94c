/*
 * Ends the processes of one program that hold one of the given sockets. A first pass over the
 * targets, cut into short slices on the I/O service, checks each one again and looks for the
 * sockets among its descriptors; a single refusal there ends the run before SIGTERM is sent to
 * anyone. The holders then get SIGTERM through their pidfds, and those still running after a wait
 * get SIGKILL. Each path leads to finish, which posts the report once. kept_ and ended_ work by
 * index into targets_, so targets_ must keep its order and size throughout.
 */
#include "instance/InstanceEnd.hpp"

#include "instance/ProgressTest.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/TrustedExecutable.hpp"

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace orvantis {
namespace update {

InstanceEnd::Settings::Settings()
    : kill_wait(std::chrono::seconds(5)), killed_wait(std::chrono::seconds(10)),
      step(std::chrono::milliseconds(5))
{
}

std::string InstanceEnd::process_list(const std::vector<Target>& targets)
{
    std::string text;
    for (const Target& target : targets)
        text += (text.empty() ? "" : " ") + std::to_string(target.holder.pid);
    return text;
}

void InstanceEnd::run(boost::asio::io_service& io_service, const std::string& path,
                      const ProgramFile& program, const std::vector<ino_t>& sockets,
                      std::vector<Target> targets, const Settings& settings,
                      const std::string& warning, const Done& done)
{
    // Owned by a shared_ptr from the start, because do_check calls shared_from_this; afterwards
    // the pending handlers keep the object alive.
    const boost::shared_ptr<InstanceEnd> end(new InstanceEnd(
        io_service, path, program, sockets, std::move(targets), settings, warning, done));
    io_service.post([end] { end->do_check(); });
}

InstanceEnd::InstanceEnd(boost::asio::io_service& io_service, const std::string& path,
                         const ProgramFile& program, const std::vector<ino_t>& sockets,
                         std::vector<Target> targets, const Settings& settings,
                         const std::string& warning, const Done& done)
    : io_service_(io_service), path_(path), program_(program), sockets_(sockets),
      targets_(std::move(targets)), settings_(settings), warning_(warning), done_(done),
      timer_(io_service)
{
    std::sort(sockets_.begin(), sockets_.end());
}

// A set descriptors_ means that the target at checking_ has passed its check and its scan was
// paused, so the next turn resumes that scan without checking again.
void InstanceEnd::do_check()
{
    const Clock::time_point deadline = Clock::now() + settings_.step;
    while (checking_ < targets_.size()) {
        if (!descriptors_) {
            if (!check_target()) {
                // False from check_target has two meanings: with a refusal the whole run ends,
                // without one the process is gone and only this target is skipped.
                if (!report_.refusal.empty()) {
                    finish();
                    return;
                }
                ++checking_;
                continue;
            }
            descriptors_ = targets_[checking_].holder.folder->reopen();
            holds_socket_ = false;
        }
        if (!scan_target(deadline)) {
            const boost::shared_ptr<InstanceEnd> self = shared_from_this();
            io_service_.post([self] { self->do_check(); });
            return;
        }
        if (holds_socket_)
            kept_.push_back(checking_);
        descriptors_.reset();
        ++checking_;
        // Many quick targets could also use up the step, so the time is checked between them too.
        // After the last one no extra turn is needed.
        if (Clock::now() >= deadline && checking_ < targets_.size()) {
            const boost::shared_ptr<InstanceEnd> self = shared_from_this();
            io_service_.post([self] { self->do_check(); });
            return;
        }
    }
    do_terminate();
}

bool InstanceEnd::check_target()
{
    Target& target = targets_[checking_];
    const InstanceSearch::Holder& holder = target.holder;
    const std::string process = ", process " + std::to_string(holder.pid);
    // Opened once and kept in the target, so that the later SIGTERM and SIGKILL reach the very
    // process checked here.
    if (!target.pidfd) {
        target.pidfd = std::make_shared<PidFd>(io_service_);
        std::string error;
        const PidFd::Outcome opened = target.pidfd->open(holder.pid, error);
        if (opened == PidFd::GONE)
            return false;
        if (opened == PidFd::FAILED) {
            report_.refusal = "no pidfd" + process + ":" + error;
            return false;
        }
    }
    // The folder was opened before the pidfd: while it can still be read, the pidfd is of the
    // same process, never of one that took its number since.
    ProcessStat stat;
    if (target.pidfd->ended() || !holder.folder->read_stat(stat) || stat.state == 'Z' ||
        stat.state == 'X')
        return false;
    std::string error;
    // Signal 0 delivers nothing but makes the kernel check existence and permission, so an
    // unusable pidfd shows up before any process has been told to end.
    if (target.pidfd->send_signal(0, error) == PidFd::FAILED) {
        report_.refusal = "the pidfd cannot be used" + process + ":" + error;
        return false;
    }
    if (holder.pid == ::getpid() || holder.pid == 1) {
        report_.refusal = "it is the daemon or process 1" + process;
        return false;
    }
    uid_t real = 0, effective = 0;
    ProcessImage image;
    ProgramFile now;
    std::string reason;
    // A process can change its users or execute another file without changing its number, so what
    // the search recorded is compared again. The first mismatch gives the refusal; an empty text
    // from why_kept lets the target through.
    if (!holder.folder->read_users(real, effective) || real != holder.real ||
        effective != holder.effective || !is_trusted_owner(real) || !is_trusted_owner(effective))
        report_.refusal = "its users have changed" + process;
    else if (!holder.folder->read_image({&program_}, image) || !program_.run_by(image) ||
             image.executable != holder.executable)
        report_.refusal = "it runs another program now" + process;
    else if (!now.read(path_, reason) || !now.same_as(program_))
        report_.refusal = "the program's file has changed";
    else
        report_.refusal = ProgressTest::why_kept(ProgressTest::read(holder.pid, *holder.folder));
    return report_.refusal.empty();
}

bool InstanceEnd::scan_target(Clock::time_point deadline)
{
    // A descriptor folder that did not open counts as scanned: holds_socket_ is still false, so
    // the target is not signalled.
    if (!descriptors_->valid())
        return true;
    ino_t inode = 0;
    const ProcessFolder::Scan scan = descriptors_->find_socket(deadline, sockets_, inode);
    holds_socket_ = scan == ProcessFolder::SOCKET;
    return scan != ProcessFolder::PAUSED;
}

void InstanceEnd::do_terminate()
{
    if (kept_.empty()) {
        finish();
        return;
    }
    std::vector<Target> kept;
    for (const std::size_t index : kept_)
        kept.push_back(targets_[index]);
    log_warning(warning_, outside(path_), ",processes:", process_list(kept));
    // Sized like targets_, not kept_: with targets 0 and 2 kept out of three, entries 0 and 2 are
    // used.
    ended_.assign(targets_.size(), false);
    const boost::shared_ptr<InstanceEnd> self = shared_from_this();
    for (const std::size_t index : kept_) {
        Target& target = targets_[index];
        std::string error;
        const PidFd::Outcome sent = target.pidfd->send_signal(SIGTERM, error);
        if (sent == PidFd::FAILED)
            log_error("Can not signal through the pidfd,process:", target.holder.pid, ",", error);
        // No wait is started here, so running_ leaves this target out. GONE marks it as ended,
        // while after FAILED it stays open for the SIGKILL round.
        if (sent != PidFd::DONE) {
            ended_[index] = sent == PidFd::GONE;
            continue;
        }
        report_.signalled.push_back(target.holder.pid);
        ++running_;
        target.pidfd->async_wait_end([self, index] { self->on_ended(index); });
    }
    // Without a signalled process no on_ended would come to finish the run.
    if (report_.signalled.empty()) {
        finish();
        return;
    }
    timer_.expires_after(settings_.kill_wait);
    timer_.async_wait(
        [self](const boost::system::error_code& error) { self->on_kill_wait(error); });
}

void InstanceEnd::on_ended(std::size_t index)
{
    // A second notice for the same target would lower running_ twice and finish while another
    // process still runs.
    if (ended_[index])
        return;
    ended_[index] = true;
    if (--running_ == 0)
        finish();
}

void InstanceEnd::on_kill_wait(const boost::system::error_code& error)
{
    // Cancelling the timer does not recall a handler already queued without an error, hence the
    // test of finished_ as well.
    if (error == boost::asio::error::operation_aborted || finished_)
        return;
    for (const std::size_t index : kept_) {
        Target& target = targets_[index];
        // The pidfd is asked too, since a process may have ended while its on_ended is still
        // queued.
        if (ended_[index] || target.pidfd->ended())
            continue;
        std::string failure;
        if (target.pidfd->send_signal(SIGKILL, failure) == PidFd::FAILED)
            log_error("Can not signal through the pidfd,process:", target.holder.pid, ",", failure);
    }
    const boost::shared_ptr<InstanceEnd> self = shared_from_this();
    timer_.expires_after(settings_.killed_wait);
    timer_.async_wait(
        [self](const boost::system::error_code& wait_error) { self->on_killed_wait(wait_error); });
}

// With the default waits this runs 15 seconds after SIGTERM: 5 before SIGKILL and 10 after it.
// Whatever still runs is reported and left alone.
void InstanceEnd::on_killed_wait(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || finished_)
        return;
    for (const std::size_t index : kept_)
        if (!ended_[index] && !targets_[index].pidfd->ended()) {
            report_.survivors.push_back(targets_[index].holder.pid);
            log_error("A process outlived its SIGKILL,left as it is:", targets_[index].holder.pid,
                      ",program:", outside(path_));
        }
    finish();
}

void InstanceEnd::finish()
{
    // The last on_ended and a timer handler can both get here; the first one wins, so done is
    // posted once.
    if (finished_)
        return;
    finished_ = true;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    // After a refusal, targets that were not reached have no pidfd yet.
    for (Target& target : targets_)
        if (target.pidfd)
            target.pidfd->close();
    // The callback is moved out so that this object no longer holds what it captured. Posting it
    // with a copy of the report lets it run on its own turn, even after this object is gone.
    Done done;
    std::swap(done, done_);
    const Report report = report_;
    io_service_.post([done, report] { done(report); });
}

} // namespace update
} // namespace orvantis
