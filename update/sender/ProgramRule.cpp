/*
 * Holds each submitted command until a fresh verdict on its sender's port, and where needed a
 * finished process walk, allows a decision. submit puts a command into waiting_, settle asks for
 * the lookups, and on_lookup has judge decide it or leave it waiting for a walk; end_walk sends it
 * back for one more lookup, on which the find is confirmed. The handlers share waiting_,
 * requested_, walk_ and served_ without locks, so all calls belong on the loop's thread. A
 * decision may call stop from inside a handler, which is why stopped_ is tested after decisions
 * made in loops.
 */
#include "sender/ProgramRule.hpp"

#include "sender/ProcessSearch.hpp"
#include "util/WaitExecuteLater.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// While other work waits, a step takes at most this part of the time: one in ten.
const int OTHER_WORK_PER_STEP = 9;

const char* const BUSY = "busy";
// The counts in these texts are plain words: waiting_ decides what is admitted, so a bound changed
// there needs its text changed here.
const char* const LOOKUP_PORT_BUSY = "busy, 200 commands from the port wait for its lookup";
const char* const WALK_PORT_BUSY = "busy, 4 commands from the port wait";
const char* const ALL_BUSY = "busy, 1024 commands of other ports wait";
const char* const CONNECTED_ELSEWHERE = "the port's sockets are connected elsewhere";
const char* const LOOKUP_FAILED = "the port's sockets could not be read";
const char* const SOCKET_GONE = "the program's socket is gone";

} // namespace

ProgramRule::Settings::Settings()
    : wait_limit(std::chrono::seconds(5)), step(std::chrono::milliseconds(5)),
      least_step(std::chrono::microseconds(500)),
      walk([](std::vector<ProcessWalk::Target> targets) {
          return std::unique_ptr<ProcessWalk>(new ProcessSearch(std::move(targets)));
      }),
      refusal_memory(std::chrono::seconds(1))
{
}

// The timer and the posted steps use shared_from_this, so the rule must already be owned by a
// boost::shared_ptr when the first command is submitted.
ProgramRule::ProgramRule(boost::asio::io_service& io_service, const Settings& settings,
                         const Preparation& preparation, const Decision& decision)
    : io_service_(io_service), settings_(settings), preparation_(preparation),
      decision_(decision), checks_(settings.refusal_memory), expiry_timer_(io_service)
{
    failure_log_.flush_by(WaitExecuteLater::schedule_on(io_service));
    // The lookups live no longer than this rule, and hand on nothing once stopped.
    lookups_ = boost::make_shared<SocketLookups>(
        io_service, settings.lookups,
        [this](const SocketLookups::Result& result) { on_lookup(result); });
}

// The lookups' callback holds a bare this, so they are stopped before the members go. A pending
// timer wait or posted step owns a reference, so this runs only when none is left.
ProgramRule::~ProgramRule() { lookups_->stop(); }

void ProgramRule::start(unsigned short own_port) { lookups_->start(own_port); }

void ProgramRule::stop()
{
    // Set first, because handlers already queued on the loop still run and must find the rule
    // stopped. Commands still waiting are dropped without a decision.
    stopped_ = true;
    lookups_->stop();
    boost::system::error_code ignored;
    // Cancelling also releases the reference that the pending wait holds on the rule.
    expiry_timer_.cancel(ignored);
    walk_.reset();
    served_.clear();
    requested_.clear();
    waiting_ = WaitingCommands();
}

// The decision may be handed on before this returns: for a remembered refusal or a full queue, the
// callback runs inside the call.
void ProgramRule::submit(const WaitingCommandPtr& command)
{
    if (stopped_)
        return;
    const unsigned short port = command->sender.port();
    // A listed item's own port is always looked up again: a socket that another user bound
    // beside it a moment ago must not keep the program's own commands out for long.
    const SenderCheck::Verdict* refusal =
        command->listed ? nullptr : checks_.remembered(port, command->arrived);
    if (refusal) {
        command->stranger = refusal->stranger;
        decide_now(command, SenderCheck::refusal_text(*refusal));
        return;
    }
    switch (waiting_.add(command)) {
    case WaitingCommands::PORT_BUSY:
        decide_now(command, LOOKUP_PORT_BUSY);
        return;
    case WaitingCommands::ALL_BUSY:
        decide_now(command, ALL_BUSY);
        return;
    case WaitingCommands::ADMITTED:
        break;
    }
    // A lookup already under way when the command arrived does not count for it; only one begun
    // from this time on does.
    command->lookup_after = command->arrived;
    settle({port});
    arm_expiry();
}

std::optional<ProgramRule::Clock::time_point> ProgramRule::refused_until(unsigned short port,
                                                                          bool listed)
{
    // The same exception for listed items as in submit, so the two agree on whom a remembered
    // refusal holds back.
    if (listed || stopped_)
        return std::nullopt;
    return checks_.remembered_until(port, Clock::now());
}

std::size_t ProgramRule::held() const
{
    return waiting_.held() + requested_.size() + lookups_->held() + checks_.held();
}

void ProgramRule::on_lookup(const SocketLookups::Result& result)
{
    if (stopped_)
        return;
    const auto requested = requested_.find(result.port);
    // A result answers only a request made before its lookup began. Asked at 10 ms, a lookup begun
    // at 12 ms clears the request, while one begun at 8 ms leaves it standing for the next result.
    if (requested != requested_.end() && requested->second <= result.begun)
        requested_.erase(requested);
    // A failed lookup teaches checks_ nothing, so it refuses the commands waiting now but is not
    // remembered against the port.
    if (result.failed)
        failure_log_.log(LOG_ERROR, "Sender lookup failed,info:", result.error);
    else
        checks_.learn(result.port, result.verdict, Clock::now());
    // However many frames wait, the loop is held one step: the rest wait for a new lookup.
    const Clock::time_point deadline = Clock::now() + settings_.step;
    // The first command is judged even when the deadline has passed, so each verdict brings some
    // progress.
    bool first = true;
    for (const WaitingCommandPtr& command : waiting_.awaiting_lookup(result.port, result.begun)) {
        if (command->decided)
            continue;
        if (!first && Clock::now() >= deadline) {
            command->lookup_after = Clock::now();
            continue;
        }
        first = false;
        judge(command, result);
        if (stopped_)
            return;
    }
    settle({result.port});
    // A walk under way is left alone; end_walk posts the next one for commands that came too late
    // for it.
    if (!walk_ && waiting_.awaits_walk())
        post_step();
    arm_expiry();
}

// Called once for each verdict that a command waits for, so possibly several times. Leaving
// without decide_now means that it waits on, for a walk or for a later lookup.
void ProgramRule::judge(const WaitingCommandPtr& command, const SocketLookups::Result& result)
{
    const SenderCheck::Verdict& verdict = result.verdict;
    std::string refusal;
    if (result.failed) {
        refusal = LOOKUP_FAILED;
    } else if (!verdict.trusted) {
        refusal = SenderCheck::refusal_text(verdict);
        command->stranger = verdict.stranger;
    } else {
        command->sockets = verdict.sockets;
        // Preparation runs once per command; later verdicts skip it and go on to the checks below.
        if (!command->prepared) {
            command->prepared = true;
            refusal = preparation_(*command);
            if (refusal.empty() && command->needs_walk) {
                // A socket connected elsewhere never vouches: a root process's name lookup
                // holds one.
                if (command->sockets.empty())
                    refusal = CONNECTED_ELSEWHERE;
                else if (!waiting_.may_wait_for_walk(*command))
                    refusal = WALK_PORT_BUSY;
                else {
                    // Takes the command out of those served by lookups until end_walk sets this
                    // again. The sockets stored above are the ones the walk will look for.
                    command->awaits_lookup = false;
                    return; // waits for a walk
                }
            }
        }
        if (refusal.empty() && command->walked)
            refusal = refusal_after_walk(*command, verdict);
        else if (refusal.empty() && command->checks_sockets && command->sockets.empty())
            refusal = CONNECTED_ELSEWHERE;
    }
    // Only acceptance keeps to the sender's order: a refusal is handed on at once, even while an
    // earlier command waits. A walked command held back here keeps its walk and is confirmed again
    // on the next verdict.
    if (!refusal.empty() || !waiting_.behind(*command)) {
        decide_now(command, refusal);
        return;
    }
    // Carried out after its sender's earlier command, on a verdict of that moment.
    command->lookup_after = Clock::now();
}

std::string ProgramRule::refusal_after_walk(const WaitingCommand& command,
                                            const SenderCheck::Verdict& verdict)
{
    const ProcessWalk::Target& target = command.walked->targets()[command.target];
    if (!target.found)
        return target.reason;
    // The walk matched a socket of the earlier lookup. If the new verdict no longer lists it, the
    // process found no longer accounts for the port.
    if (std::find(verdict.sockets.begin(), verdict.sockets.end(), target.socket) ==
        verdict.sockets.end())
        return SOCKET_GONE;
    std::string reason;
    if (!command.walked->confirm(command.target, reason))
        return reason;
    return std::string();
}

void ProgramRule::settle(const std::set<unsigned short>& ports)
{
    const Clock::time_point now = Clock::now();
    for (const unsigned short port : ports) {
        // decide_now only marks a command, so those decided are taken out here, before asking what
        // the port still needs.
        waiting_.remove_decided(port);
        bool listed = false;
        const std::optional<Clock::time_point> wanted = waiting_.lookup_wanted(port, listed);
        if (!wanted) {
            // Nothing of the port waits for a lookup: the one asked for is not made.
            if (requested_.erase(port) != 0)
                lookups_->cancel(port);
            continue;
        }
        const auto requested = requested_.find(port);
        // With a lookup asked for at 12 ms, a command wanting one from 10 ms on is served by it;
        // one wanting 15 ms causes a new request, whose time replaces the old.
        if (requested != requested_.end() && requested->second >= *wanted)
            continue; // a lookup asked for since serves them
        requested_[port] = now;
        lookups_->request(port, listed);
    }
}

void ProgramRule::post_step()
{
    if (stepping_ || stopped_)
        return;
    stepping_ = true;
    // Noted when posting, so the time until the handler runs shows how much other work came in
    // between.
    last_step_end_ = Clock::now();
    boost::shared_ptr<ProgramRule> self = shared_from_this();
    io_service_.post([self] {
        // Cleared before the step, since do_step may have to post the next one.
        self->stepping_ = false;
        if (!self->stopped_)
            self->do_step();
    });
}

void ProgramRule::do_step()
{
    if (!walk_) {
        begin_walk();
        return;
    }
    if (!walk_->walk_until(step_deadline())) {
        post_step();
        return;
    }
    end_walk();
}

ProgramRule::Clock::time_point ProgramRule::step_deadline()
{
    const Clock::time_point now = Clock::now();
    Clock::duration step = settings_.step;
    // What ran since the last step is work that waited for it: the walk then takes a tenth.
    const Clock::duration others = now - last_step_end_;
    // After 18 ms of other work the step is 18 / 9 = 2 ms, a tenth of the 20 ms. After 90 ms the
    // 10 ms are cut to the default 5 ms, and after 1 ms the step is raised to 0.5 ms. A gap of 0.5
    // ms or less counts as idle and gets the full step.
    if (others > settings_.least_step)
        step = std::max(settings_.least_step, std::min(step, others / OTHER_WORK_PER_STEP));
    return now + step;
}

void ProgramRule::begin_walk()
{
    // Those who waited may have been refused as busy since the step was posted.
    if (!waiting_.awaits_walk())
        return;
    // Targets are built in the order of served_, and end_walk relies on it: the same index names a
    // command and its target.
    served_ = waiting_.begin_walk(++walks_);
    std::vector<ProcessWalk::Target> targets;
    for (const WaitingCommandPtr& command : served_) {
        targets.emplace_back();
        targets.back().program = command->program;
        targets.back().sockets = command->sockets;
    }
    walk_ = settings_.walk(std::move(targets));
    do_step();
}

void ProgramRule::end_walk()
{
    // Kept while a command it served waits for its port's lookup: the processes found are
    // read again through their folders then.
    const std::shared_ptr<ProcessWalk> walk(walk_.release());
    std::vector<WaitingCommandPtr> served;
    // Emptied before any decision is handed on, so a callback that stops the rule cannot clear the
    // list being read.
    served.swap(served_);
    std::set<unsigned short> ports;
    for (std::size_t index = 0; index < served.size(); ++index) {
        const WaitingCommandPtr& command = served[index];
        // Refused as busy while the walk still ran for others.
        if (command->decided)
            continue;
        ports.insert(command->sender.port());
        const ProcessWalk::Target& target = walk->targets()[index];
        if (!target.found) {
            decide_now(command, target.reason);
            if (stopped_)
                return;
            continue;
        }
        command->walked = walk;
        command->target = index;
        // Back among those served by lookups, but only by one begun after the walk ended.
        command->awaits_lookup = true;
        command->lookup_after = Clock::now();
    }
    settle(ports);
    if (waiting_.awaits_walk())
        post_step();
    arm_expiry();
}

void ProgramRule::decide_now(const WaitingCommandPtr& command, const std::string& refusal)
{
    // Marked before the callback runs. Dropping the command's share of the walk frees it once no
    // other command holds it.
    command->decided = true;
    command->walked.reset();
    decision_(command, refusal);
}

void ProgramRule::arm_expiry()
{
    if (stopped_ || waiting_.empty())
        return;
    const Clock::time_point at = waiting_.oldest_arrival() + settings_.wait_limit;
    // A wait for this very time is already pending. Otherwise setting a new time cancels the old
    // wait, whose handler then ends with operation_aborted.
    if (expiry_timer_.expiry() == at)
        return;
    expiry_timer_.expires_at(at);
    boost::shared_ptr<ProgramRule> self = shared_from_this();
    expiry_timer_.async_wait(
        [self](const boost::system::error_code& error) { self->on_expiry(error); });
}

void ProgramRule::on_expiry(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || stopped_)
        return;
    // However many commands waited too long, the loop is held one step: the rest are
    // refused in the next handler.
    const Clock::time_point deadline = Clock::now() + settings_.step;
    std::set<unsigned short> ports;
    bool left = false;
    for (const WaitingCommandPtr& command :
         waiting_.arrived_by(Clock::now() - settings_.wait_limit)) {
        // ports is empty until one command has been refused, so each run refuses at least one and
        // the reposting comes to an end.
        if (!ports.empty() && Clock::now() >= deadline) {
            left = true;
            break;
        }
        ports.insert(command->sender.port());
        decide_now(command, BUSY);
        if (stopped_)
            return;
    }
    // A walk that nobody waits for any more is given up.
    if (walk_ && std::all_of(served_.begin(), served_.end(),
                             [](const WaitingCommandPtr& command) { return command->decided; })) {
        // Giving it up lets commands that arrived since get a new walk below, without waiting for
        // this one to end.
        walk_.reset();
        served_.clear();
    }
    settle(ports);
    if (!walk_ && waiting_.awaits_walk())
        post_step();
    if (left) {
        boost::shared_ptr<ProgramRule> self = shared_from_this();
        io_service_.post([self] { self->on_expiry(boost::system::error_code()); });
        return;
    }
    arm_expiry();
}

} // namespace update
} // namespace orvantis
