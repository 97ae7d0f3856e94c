#include "sender/ProgramRule.hpp"

#include "sender/ProcessSearch.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// While other work waits, a step takes at most this part of the time: one in ten.
const int OTHER_WORK_PER_STEP = 9;
// How soon a walk's lookup is tried again when the budget has none left.
const std::chrono::milliseconds BUDGET_RETRY(10);

const char* const BUSY = "busy";
const char* const PROGRAM_BUSY = "busy, a command for the program waits";
const char* const PORT_BUSY = "busy, 4 commands from the port wait";

} // namespace

ProgramRule::Settings::Settings()
    : wait_limit(std::chrono::seconds(5)), step(std::chrono::milliseconds(5)),
      least_step(std::chrono::microseconds(500)),
      walk([](std::vector<ProcessWalk::Target> targets) {
          return std::unique_ptr<ProcessWalk>(new ProcessSearch(std::move(targets)));
      })
{
}

ProgramRule::ProgramRule(boost::asio::io_service& io_service, SenderCheck& checks,
                         const Settings& settings, const Decision& decision)
    : io_service_(io_service), checks_(checks), settings_(settings), decision_(decision),
      expiry_timer_(io_service), budget_timer_(io_service)
{
}

ProgramRule::~ProgramRule() = default;

void ProgramRule::submit(const WaitingCommandPtr& command)
{
    if (stopped_)
        return;
    const bool behind =
        waiting_.holds_sender(command->sender) ||
        std::any_of(deciding_.begin(), deciding_.end(), [&](const WaitingCommandPtr& taken) {
            return taken->sender == command->sender;
        });
    if (!command->needs_walk && !behind) {
        decide_now(command, std::string());
        return;
    }
    switch (waiting_.add(command)) {
    case WaitingCommands::RESENT:
        return; // its answer comes with the first
    case WaitingCommands::PROGRAM_BUSY:
        decide_now(command, PROGRAM_BUSY);
        return;
    case WaitingCommands::PORT_BUSY:
        decide_now(command, PORT_BUSY);
        return;
    case WaitingCommands::ADMITTED:
        break;
    }
    arm_expiry();
    // On a turn of its own, so that the rest of the datagram joins the walk.
    if (command->needs_walk && phase_ == IDLE)
        post_step();
}

void ProgramRule::stop()
{
    stopped_ = true;
    boost::system::error_code ignored;
    expiry_timer_.cancel(ignored);
    budget_timer_.cancel(ignored);
    walk_.reset();
    served_.clear();
    deciding_.clear();
    waiting_ = WaitingCommands();
}

void ProgramRule::post_step()
{
    if (stepping_ || stopped_)
        return;
    stepping_ = true;
    last_step_end_ = Clock::now();
    boost::shared_ptr<ProgramRule> self = shared_from_this();
    io_service_.post([self] {
        self->stepping_ = false;
        if (!self->stopped_)
            self->do_step();
    });
}

void ProgramRule::do_step()
{
    switch (phase_) {
    case IDLE:
        begin_walk();
        break;
    case WALKING:
        walk_on();
        break;
    case TAKING:
        break; // the budget's timer goes on
    case DECIDING:
        decide_on();
        break;
    }
}

ProgramRule::Clock::time_point ProgramRule::step_deadline()
{
    const Clock::time_point now = Clock::now();
    Clock::duration step = settings_.step;
    // What ran since the last step is work that waited for it: the walk then takes a tenth.
    const Clock::duration others = now - last_step_end_;
    if (others > settings_.least_step)
        step = std::max(settings_.least_step, std::min(step, others / OTHER_WORK_PER_STEP));
    return now + step;
}

void ProgramRule::begin_walk()
{
    if (!waiting_.awaits_walk()) {
        decide_ready();
        return;
    }
    served_ = waiting_.begin_walk(++walks_);
    std::vector<ProcessWalk::Target> targets;
    for (const WaitingCommandPtr& command : served_) {
        targets.emplace_back();
        targets.back().program = command->program;
        targets.back().sockets = command->sockets;
    }
    walk_ = settings_.walk(std::move(targets));
    phase_ = WALKING;
    walk_on();
}

void ProgramRule::walk_on()
{
    if (!walk_->walk_until(step_deadline())) {
        post_step();
        return;
    }
    phase_ = TAKING;
    take_ready();
}

void ProgramRule::take_ready()
{
    // The ports of what the walk found are looked up again: one lookup for the walk.
    if (!checks_.take_lookup(Clock::now())) {
        budget_timer_.expires_after(BUDGET_RETRY);
        boost::shared_ptr<ProgramRule> self = shared_from_this();
        budget_timer_.async_wait([self](const boost::system::error_code& error) {
            if (!error && !self->stopped_)
                self->take_ready();
        });
        return;
    }
    ended_walks_ = walks_;
    decide_ready();
}

void ProgramRule::decide_on()
{
    const Clock::time_point deadline = step_deadline();
    // The verdicts on the ports looked up in this step: every check of a command is made
    // in the handler that acts on it.
    std::vector<std::pair<unsigned short, SenderCheck::Verdict>> verdicts;
    bool first = true;
    while (!deciding_.empty()) {
        if (!first && Clock::now() >= deadline) {
            post_step();
            return;
        }
        first = false;
        const WaitingCommandPtr command = deciding_.front();
        deciding_.pop_front();
        decide_now(command, command->needs_walk ? refusal_of(*command, verdicts) : std::string());
        if (stopped_)
            return;
    }
    // What waited behind the commands just decided may be decided now.
    const std::vector<WaitingCommandPtr> ready = waiting_.take_ready(ended_walks_);
    if (!ready.empty()) {
        deciding_.assign(ready.begin(), ready.end());
        post_step();
        return;
    }
    walk_.reset();
    served_.clear();
    phase_ = IDLE;
    if (waiting_.awaits_walk())
        post_step();
}

void ProgramRule::decide_ready()
{
    const std::vector<WaitingCommandPtr> ready = waiting_.take_ready(ended_walks_);
    deciding_.assign(ready.begin(), ready.end());
    phase_ = DECIDING;
    decide_on();
}

std::string
ProgramRule::refusal_of(const WaitingCommand& command,
                        std::vector<std::pair<unsigned short, SenderCheck::Verdict>>& verdicts)
{
    const auto served =
        std::find_if(served_.begin(), served_.end(),
                     [&](const WaitingCommandPtr& c) { return c.get() == &command; });
    if (!walk_ || served == served_.end())
        return BUSY;
    const std::size_t index = static_cast<std::size_t>(served - served_.begin());
    const ProcessWalk::Target& target = walk_->targets()[index];
    if (!target.found)
        return target.reason;
    const unsigned short port = command.sender.port();
    auto verdict = std::find_if(verdicts.begin(), verdicts.end(),
                                [port](const auto& entry) { return entry.first == port; });
    if (verdict == verdicts.end()) {
        verdicts.emplace_back(port, checks_.look_up(port, Clock::now()));
        verdict = verdicts.end() - 1;
    }
    const SenderCheck::Verdict& sockets = verdict->second;
    if (!sockets.trusted)
        return SenderCheck::refusal_text(sockets);
    if (std::find(sockets.sockets.begin(), sockets.sockets.end(), target.socket) ==
        sockets.sockets.end())
        return "the program's socket is gone";
    std::string reason;
    if (!walk_->confirm(index, reason))
        return reason;
    return std::string();
}

void ProgramRule::decide_now(const WaitingCommandPtr& command, const std::string& refusal)
{
    command->decided = true;
    decision_(command, refusal);
}

void ProgramRule::arm_expiry()
{
    if (waiting_.empty())
        return;
    const Clock::time_point at = waiting_.oldest_arrival() + settings_.wait_limit;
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
    for (const WaitingCommandPtr& command :
         waiting_.take_arrived_by(Clock::now() - settings_.wait_limit)) {
        decide_now(command, BUSY);
        if (stopped_)
            return;
    }
    // A walk that nobody waits for any more is given up.
    if (phase_ == WALKING &&
        std::all_of(served_.begin(), served_.end(),
                    [](const WaitingCommandPtr& command) { return command->decided; })) {
        walk_.reset();
        served_.clear();
        phase_ = IDLE;
    }
    if (phase_ == IDLE) {
        if (waiting_.awaits_walk())
            post_step();
        else
            decide_ready();
    }
    arm_expiry();
}

} // namespace update
} // namespace orvantis
