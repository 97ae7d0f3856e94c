#include "sender/ProgramCommands.hpp"

#include "Update.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "util/EndpointUtil.hpp"
#include "util/WaitExecuteLater.hpp"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// The refusal of a registration that is not one: its own line says so.
const char* const BAD_FORMAT = "bad format";
const char* const ANSWERS_BUSY = "busy, 1024 answers wait for the items file";

bool is_listed_program(const std::string& program)
{
    return static_cast<bool>(get_update_configure()->find_item_by_host(program));
}

} // namespace

ProgramCommands::ProgramCommands(boost::asio::io_service& io_service,
                                 const ProgramRule::Settings& settings, const Steps& steps,
                                 const std::shared_ptr<LogBudget>& senders,
                                 const std::shared_ptr<LogBudget>& listed)
    : io_service_(io_service), steps_(steps), step_(settings.step), again_timer_(io_service)
{
    log_.share_budgets(senders, listed);
    log_.flush_by(WaitExecuteLater::schedule_on(io_service));
    // The rule lives no longer than these commands, and decides nothing once stopped.
    program_rule_ = boost::make_shared<ProgramRule>(
        io_service, settings, [this](WaitingCommand& waiting) { return prepare(waiting); },
        [this](const WaitingCommandPtr& waiting, const std::string& refusal) {
            on_rule_decision(waiting, refusal);
        });
}

void ProgramCommands::start(unsigned short own_port, bool program_check)
{
    program_check_ = program_check;
    program_rule_->start(own_port);
}

void ProgramCommands::stop()
{
    stopped_ = true;
    program_rule_->stop();
    boost::system::error_code ignored;
    again_timer_.cancel(ignored);
    again_.clear();
}

void ProgramCommands::take(const ExchangeCommandPtr& command,
                           const boost::asio::ip::udp::endpoint& sender,
                           WaitingCommand::Clock::time_point arrived)
{
    if (stopped_)
        return;
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = command;
    waiting->sender = sender;
    waiting->arrived = arrived;
    waiting->listed = is_listed_port(sender.port());
    int result = VMR_CMD_EXEC_OK;
    switch (recent_.offer(waiting->sender, *command, waiting->listed, waiting->arrived, result,
                          waiting->remembered)) {
    case RecentCommands::FIRST:
        program_rule_->submit(waiting);
        return;
    case RecentCommands::ANSWERED_COPY:
        answer_copy(*waiting, result);
        return;
    case RecentCommands::WAITING_COPY:
    case RecentCommands::SILENT_COPY:
        return; // its answer comes with its first's, or there is none
    }
}

bool ProgramCommands::is_listed_port(unsigned short port)
{
    return !program_of_port(port).empty();
}

std::string ProgramCommands::program_of_port(unsigned short port)
{
    for (const UpdateConfigure::ItemCache::entry_type& entry : get_update_configure()->items())
        if (entry.second->port == port)
            return entry.second->host.empty() ? std::to_string(port) : entry.second->host;
    return std::string();
}

std::string ProgramCommands::prepare(WaitingCommand& waiting)
{
    waiting.program = waiting.command->data();
    if (waiting.command->action() == ACTION_UPSERVICE_REGHOST) {
        if (!read_registration(waiting))
            return BAD_FORMAT;
        waiting.program = waiting.item->host;
    }
    if (!program_check_) {
        // Any socket of root or of the daemon's user commands, for any program.
        waiting.checks_sockets = false;
        waiting.needs_walk = false;
        return std::string();
    }
    if (waiting.item) {
        // The port and the kind are looked at before any walk.
        const std::string refusal = registration_refusal(waiting, *waiting.item);
        if (!refusal.empty())
            return refusal;
        waiting.needs_walk = !changes_only_version(*waiting.item);
    }
    return std::string();
}

bool ProgramCommands::read_registration(WaitingCommand& waiting)
{
    waiting.item = boost::make_shared<AutoUpdateItem>();
    std::string problem;
    return parse_update_item(waiting.command->data(), *waiting.item, &problem);
}

void ProgramCommands::on_rule_decision(const WaitingCommandPtr& waiting, const std::string& refusal)
{
    if (!refusal.empty()) {
        refuse(waiting, refusal);
        return;
    }
    act(waiting);
}

std::string ProgramCommands::registration_refusal(const WaitingCommand& waiting,
                                                  const AutoUpdateItem& item)
{
    if (item.port != waiting.sender.port())
        return "port is not the sender's";
    const AutoUpdateItemPtr listed = get_update_configure()->find_item_by_host(item.host);
    // A program's kind never changes: another kind's packages would go into its folder.
    if (listed && (listed->sid != item.sid || listed->osid != item.osid))
        return "sid or osid is not the program's";
    return std::string();
}

bool ProgramCommands::changes_only_version(const AutoUpdateItem& item)
{
    const AutoUpdateItemPtr listed = get_update_configure()->find_item_by_host(item.host);
    return listed && listed->port == item.port && listed->sid == item.sid &&
           listed->osid == item.osid && listed->guard == item.guard &&
           listed->interval == item.interval && listed->ginterval == item.ginterval;
}

std::string ProgramCommands::refusal_now(const WaitingCommand& waiting)
{
    if (!program_check_)
        return std::string();
    std::string refusal = registration_refusal(waiting, *waiting.item);
    if (refusal.empty() && !waiting.needs_walk && !changes_only_version(*waiting.item))
        refusal = "the program's item changed while it waited";
    return refusal;
}

void ProgramCommands::act(const WaitingCommandPtr& waiting)
{
    const int action = waiting->command->action();
    if (action == ACTION_UPSERVICE_REGHOST) {
        std::string refusal = refusal_now(*waiting);
        // Its answer waits for the items file: nothing is carried out that could not wait.
        if (refusal.empty() && !get_update()->items_commit().has_room())
            refusal = ANSWERS_BUSY;
        if (!refusal.empty())
            refuse(waiting, refusal);
        else
            steps_.reghost(waiting);
        return;
    }
    if (action == ACTION_UPSERVICE_STOPGUARD)
        steps_.stop_guard(*waiting);
    else
        steps_.remove(*waiting);
    end_silently(*waiting);
}

void ProgramCommands::refuse(const WaitingCommandPtr& waiting, const std::string& why)
{
    log_refusal(*waiting, why);
    turn_down(waiting);
}

void ProgramCommands::turn_down(const WaitingCommandPtr& waiting)
{
    // Never remembered: the copies that waited, which their sender itself may have sent, are
    // checked again rather than told of a refusal that another's datagram may have earned.
    RecentCommands::Ticket again = waiting->remembered;
    if (recent_.refused(waiting->sender, *waiting->command, again,
                        WaitingCommand::Clock::now()) > 0) {
        check_copies_again(waiting, again);
        return;
    }
    // A refusal says nothing of the items file: it never waits for a write.
    if (waiting->command->action() == ACTION_UPSERVICE_REGHOST)
        send_answer(waiting->sender, waiting->command, waiting->remembered, VMR_JSON_PARSER_FAILED);
}

void ProgramCommands::check_copies_again(const WaitingCommandPtr& refused,
                                         RecentCommands::Ticket ticket)
{
    const WaitingCommandPtr again = std::make_shared<WaitingCommand>();
    again->command = boost::make_shared<ExchangeCommand>();
    again->command->CopyFrom(*refused->command);
    again->sender = refused->sender;
    again->remembered = ticket;
    const unsigned short port = again->sender.port();
    // By the port's next lookup: while a refusal of the port is remembered, no sooner than
    // its end, so that copies sent over and over make no more lookups than other commands.
    const std::optional<WaitingCommand::Clock::time_point> until =
        program_rule_->refused_until(port, is_listed_port(port));
    if (!until) {
        submit_again(again);
        return;
    }
    const bool first = again_.empty() || *until < again_.begin()->first;
    again_.emplace(*until, again);
    if (first)
        arm_again();
}

void ProgramCommands::arm_again()
{
    again_timer_.expires_at(again_.begin()->first);
    boost::weak_ptr<ProgramCommands> weak = shared_from_this();
    again_timer_.async_wait([weak](const boost::system::error_code& error) {
        if (error)
            return;
        if (boost::shared_ptr<ProgramCommands> self = weak.lock())
            self->submit_due();
    });
}

void ProgramCommands::submit_due()
{
    const WaitingCommand::Clock::time_point now = WaitingCommand::Clock::now();
    const WaitingCommand::Clock::time_point deadline = now + step_;
    while (!stopped_ && !again_.empty() && again_.begin()->first <= now) {
        if (WaitingCommand::Clock::now() >= deadline) {
            // The rest in a handler of their own, after whatever else is ready.
            boost::weak_ptr<ProgramCommands> weak = shared_from_this();
            io_service_.post([weak] {
                if (boost::shared_ptr<ProgramCommands> self = weak.lock())
                    self->submit_due();
            });
            return;
        }
        const WaitingCommandPtr again = again_.begin()->second;
        again_.erase(again_.begin());
        submit_again(again);
    }
    if (!stopped_ && !again_.empty())
        arm_again();
}

void ProgramCommands::submit_again(const WaitingCommandPtr& again)
{
    again->arrived = WaitingCommand::Clock::now();
    again->listed = is_listed_port(again->sender.port());
    program_rule_->submit(again);
}

std::string ProgramCommands::listed_program(const WaitingCommand& waiting) const
{
    // A listed program's lines, and those from its port, never share the others' budget.
    if (is_listed_program(waiting.program))
        return waiting.program;
    return waiting.listed ? program_of_port(waiting.sender.port()) : std::string();
}

void ProgramCommands::log_refusal(WaitingCommand& waiting, const std::string& why)
{
    const ExchangeCommand& command = *waiting.command;
    if (why == BAD_FORMAT) {
        const char* const kind = "RegHost failed,bad format:";
        log_.write_about(LOG_ERROR, kind, waiting.program, listed_program(waiting), [&] {
            get_logger()->log(LOG_ERROR, kind, outside(command.data()));
            // What to mend: the field that is missing, 0 or of the wrong type.
            AutoUpdateItem item;
            std::string problem;
            parse_update_item(command.data(), item, &problem);
            get_logger()->log(LOG_ERROR, "RegHost failed,bad field:", outside(problem));
        });
        return;
    }
    if (waiting.program.empty()) {
        // Refused before it was read: a registration names its program by its "host".
        AutoUpdateItem item;
        std::string problem;
        waiting.program = command.action() == ACTION_UPSERVICE_REGHOST &&
                                  parse_update_item(command.data(), item, &problem)
                              ? item.host
                              : command.data();
    }
    const std::string from = endpoint_to_log_text(waiting.sender);
    if (waiting.stranger) {
        const char* const kind =
            "Command refused, its sender is neither root nor the daemon's user:";
        log_about(LOG_ERROR, kind, waiting, command.action(), ",program:", outside(waiting.program),
                  ",from:", from, ",uid:", why);
        return;
    }
    log_about(LOG_ERROR, "Command refused:", waiting, command.action(),
              ",program:", outside(waiting.program), ",from:", from, ",rule:", why);
}

void ProgramCommands::answer_registration(const WaitingCommandPtr& waiting, int result,
                                          bool changed)
{
    // What the answer needs alone waits with it, not the rest of what the command came with.
    boost::weak_ptr<ProgramCommands> weak = shared_from_this();
    const boost::asio::ip::udp::endpoint sender = waiting->sender;
    const ExchangeCommandPtr command = waiting->command;
    const RecentCommands::Ticket ticket = waiting->remembered;
    get_update()->items_commit().commit(changed, [weak, sender, command, ticket, result] {
        if (boost::shared_ptr<ProgramCommands> self = weak.lock())
            self->send_answer(sender, command, ticket, result);
    });
}

void ProgramCommands::send_answer(const boost::asio::ip::udp::endpoint& sender,
                                  const ExchangeCommandPtr& command, RecentCommands::Ticket ticket,
                                  int result)
{
    if (stopped_)
        return;
    // The copies are told by the command as it came: counted before the answer changes it.
    const std::size_t copies = recent_.answered(sender, *command, ticket, true, result);
    command->set_result(result);
    if (result == VMR_CMD_EXEC_OK)
        command->set_data("ok");
    // The copies that waited are told by one more answer in all: the same bytes again
    // serve only against a lost datagram, and a sender that sent its command a hundred
    // times must not make the loop answer a hundred times at once.
    for (std::size_t sent = 0; sent <= std::min<std::size_t>(copies, 1); ++sent)
        steps_.send(command, sender);
}

void ProgramCommands::answer_copy(const WaitingCommand& copy, int result)
{
    if (copy.command->action() != ACTION_UPSERVICE_REGHOST)
        return;
    copy.command->set_result(result);
    if (result == VMR_CMD_EXEC_OK)
        copy.command->set_data("ok");
    steps_.send(copy.command, copy.sender);
}

void ProgramCommands::end_silently(const WaitingCommand& waiting)
{
    recent_.answered(waiting.sender, *waiting.command, waiting.remembered, false,
                     VMR_CMD_EXEC_OK);
}

} // namespace update
} // namespace orvantis
