#include "UpdateService.hpp"

#include "Update.hpp"
#include "UpdateConfigure.hpp"
#include "exchange/QueryServerClient.hpp"
#include "exchange/VitalConfigure.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "model/AutoUpdateItem.hpp"
#include "util/EndpointUtil.hpp"
#include "util/TrustedExecutable.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/stat.h>

namespace orvantis {
namespace update {

namespace {

bool is_guarded_programs_command(int action)
{
    return action == ACTION_UPSERVICE_ECHO || action == ACTION_UPSERVICE_REGHOST ||
           action == ACTION_UPSERVICE_STOPGUARD || action == ACTION_UPSERVICE_REMOVESOFT;
}

// Whether a command must come from the program it names, as by default.
bool program_check_on()
{
    return get_update_configure()->get_int("Update.program_check", 1) != 0;
}

// The refusal of a registration that is not one: its own line says so.
const char* const BAD_FORMAT = "bad format";

// Whether nothing exists at path yet (a program registered before it is installed).
bool names_nothing(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace

UpdateService::Settings::Settings()
    : period(std::chrono::seconds(3)), tries(4), discovery_retry_delay(std::chrono::seconds(20)),
      list_retry_delay(std::chrono::seconds(10)), discovery_wait(QueryServerClient::WAIT),
      discovery_period(QueryServerClient::PERIOD)
{
}

UpdateService::UpdateService(boost::asio::io_service& io_service, const Settings& settings)
    : SimpleUdpCommonClient0(io_service), settings_(settings),
      server_endpoint_(boost::asio::ip::address_v4::any(), 0),
      discovery_lines_(boost::make_shared<RepeatedLines>()),
      program_lines_(boost::make_shared<RepeatedLines>())
{
    // The rule lives no longer than this service, and decides nothing once stopped.
    program_rule_ = boost::make_shared<ProgramRule>(
        io_service, settings.program_rule,
        [this](WaitingCommand& waiting) { return prepare(waiting); },
        [this](const WaitingCommandPtr& waiting, const std::string& refusal) {
            on_rule_decision(waiting, refusal);
        });
}

UpdateService::~UpdateService()
{
    program_rule_->stop();
    services_.clear();
}

bool UpdateService::start()
{
    sender_endpoint_ = boost::asio::ip::udp::endpoint(
        boost::asio::ip::address_v4::any(),
        static_cast<unsigned short>(update_port(get_update_configure())));
    if (!open_and_bind()) {
        log_error("Listern port failed!");
        return false;
    }
    program_rule_->start(socket().local_endpoint().port());
    start_exchange(settings_.period, settings_.tries);
    query_server_address();
    // Guarding never waits for the servers: the items load whether discovery succeeds or not.
    load_update_items();
    return true;
}

void UpdateService::stop()
{
    for (const auto& entry : services_)
        entry.second->cancel();
}

void UpdateService::on_exchange_error(const boost::system::error_code& error)
{
    log_exchange_error(error);
    // The socket stays bound, and the items' services and requests go on: only receiving
    // has ended, and it starts again a while later, on the same socket.
    execute_later(settings_.discovery_retry_delay, &UpdateService::start_receive);
}

void UpdateService::execute_later(Duration delay, void (UpdateService::*function)())
{
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    get_update()->execute_after(delay, [weak, function] {
        if (boost::shared_ptr<UpdateService> self = weak.lock())
            ((*self).*function)();
    });
}

bool UpdateService::discovery_line(const char* kind, const std::string& cause)
{
    return discovery_lines_->allow(LOG_ERROR, kind, cause);
}

void UpdateService::retry_discovery_later()
{
    execute_later(settings_.discovery_retry_delay, &UpdateService::query_server_address);
}

void UpdateService::query_server_address()
{
    get_update()->set_state(VMR_SV_ST_CHECK_NETWORK);
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    const bool started = QueryServerClient::query(
        get_io_service(), get_update_configure(),
        [weak](int code, const ExchangeCommandPtr& reply) {
            if (boost::shared_ptr<UpdateService> self = weak.lock())
                self->on_query_server_address(code, reply);
        },
        settings_.discovery_wait, settings_.discovery_period, discovery_lines_);
    if (!started) {
        const char* const line =
            "Find server address failed,configure is failed,Will try later in 20 seconds!";
        if (discovery_line(line))
            log_error(line);
        retry_discovery_later();
    }
}

void UpdateService::on_query_server_address(int code, const ExchangeCommandPtr& reply)
{
    if (code == VMR_CMD_EXEC_OK)
        code = reply->result();
    if (code != VMR_CMD_EXEC_OK) {
        const char* const line = "Find server address failed,info:";
        if (discovery_line(line))
            log_error(line, get_status_message(code), ",Will try later in 20 seconds!");
        retry_discovery_later();
        return;
    }
    if (!parse_endpoint(reply->data(), server_endpoint_)) {
        // Handled like the other discovery failures, so that discovery is tried again.
        const char* const line = "Bad response from server:";
        if (discovery_line(line))
            log_error(line, outside(reply->data()), ",will stop run!");
        retry_discovery_later();
        return;
    }
    // A server is found: the next failure to find one is written at once.
    discovery_lines_->reset(std::string());
    query_server_list();
}

void UpdateService::query_server_list()
{
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_QUERY_SERVERLIST);
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    send_exchange_command(command, server_endpoint_,
                          [weak](int code, const ExchangeCommandPtr& reply) {
                              if (boost::shared_ptr<UpdateService> self = weak.lock())
                                  self->on_query_server_list(code, reply);
                          });
}

void UpdateService::on_query_server_list(int code, const ExchangeCommandPtr& reply)
{
    const std::string server = endpoint_to_log_text(server_endpoint_);
    if (code != VMR_CMD_EXEC_OK) {
        const char* const line = "query_server_list timeout,wait try 20 seconds for next try.";
        if (discovery_line(line, server))
            log_error(line);
        retry_discovery_later();
        return;
    }
    if (reply->result() != VMR_CMD_EXEC_OK) {
        const char* const line =
            "Query list server failed,will regain server in 10 seconds.error info:";
        if (discovery_line(line, server))
            log_error(line, get_status_message(reply->result()));
        execute_later(settings_.list_retry_delay, &UpdateService::query_server_list);
        return;
    }
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    get_update()->vital()->load_server_list(get_io_service(), reply->data(), [weak](bool) {
        if (boost::shared_ptr<UpdateService> self = weak.lock())
            self->on_server_list_loaded();
    });
}

void UpdateService::on_server_list_loaded()
{
    if (!get_update()->vital()->has_servers()) {
        const char* const line = "Query list response ok,but load failed,will retry in 10 seconds";
        if (discovery_line(line, endpoint_to_log_text(server_endpoint_)))
            log_error(line);
        execute_later(settings_.list_retry_delay, &UpdateService::query_server_list);
        return;
    }
    // Discovery has ended well: whatever fails from now on is written at once.
    discovery_lines_->clear();
}

void UpdateService::load_update_items()
{
    std::set<int> ids;
    get_update_configure()->collect_ids(ids);
    if (ids.empty()) {
        log_info("No update item load yet!");
        get_update()->set_state(VMR_CMD_EXEC_OK);
        return;
    }
    // Every item starts its own cycle now: none waits for another's first notification,
    // which for an item that is only kept current comes an "interval" later.
    for (const int id : ids)
        load_item(id, false);
    log_info("Load update item done!");
    get_update()->set_state(VMR_CMD_EXEC_OK);
}

void UpdateService::load_item(int id, bool registered)
{
    const AutoUpdateItemPtr item = get_update_configure()->find_item(id);
    // An item removed or evicted since, or one that has its service already, is skipped.
    if (!item || find_service(id))
        return;
    AutoUpdateServicePtr service = create_service(item);
    // Registered from the moment it is built, so the program can always reach it.
    add_service(service);
    // The callback may outlive this service (it is called for a cancel on a later turn).
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    service->set_state_callback([weak, service, registered](int code) {
        if (boost::shared_ptr<UpdateService> self = weak.lock())
            self->on_auto_update_result(service, registered, code);
        else
            service->set_state_callback(AutoUpdateService::StateCallback());
    });
    service->start();
}

void UpdateService::on_auto_update_result(const AutoUpdateServicePtr& service, bool registered,
                                          int code)
{
    // Clearing the callback releases what it holds: keep the service alive meanwhile.
    const AutoUpdateServicePtr keep = service;
    keep->set_state_callback(AutoUpdateService::StateCallback());
    if (code == VMR_CMD_EXEC_OK) {
        keep->start_check_version();
    } else if (code == VMR_SYSTEM_CANCELED) {
        // Ended on purpose: its item was removed or evicted, or a newer service took over.
        log_info("on_auto_update_result error:", get_status_message(code),
                 ",for item:", outside(keep->item()->host));
    } else {
        log_error("on_auto_update_result error:", get_status_message(code),
                  ",for item:", outside(keep->item()->host));
    }
    if (registered) {
        log_info("Load update item done!");
        get_update()->set_state(VMR_CMD_EXEC_OK);
    }
}

AutoUpdateServicePtr UpdateService::create_service(const AutoUpdateItemPtr& item)
{
    return boost::make_shared<AutoUpdateService>(get_io_service(), item, settings_.guard);
}

AutoUpdateServicePtr UpdateService::find_service(int id) const
{
    const auto found = services_.find(id);
    return found == services_.end() ? AutoUpdateServicePtr() : found->second;
}

void UpdateService::add_service(const AutoUpdateServicePtr& service)
{
    remove_service(service->item()->id);
    services_[service->item()->id] = service;
}

void UpdateService::remove_service(int id)
{
    const auto found = services_.find(id);
    if (found == services_.end())
        return;
    found->second->cancel();
    services_.erase(found);
}

bool UpdateService::on_command(const ExchangeCommandPtr& command)
{
    const int action = command->action();
    if (!is_guarded_programs_command(action))
        return false;
    if (!sender_endpoint_.address().is_v4() || !sender_endpoint_.address().to_v4().is_loopback())
        return true; // the guarded programs live on this machine; others get no answer
    if (action == ACTION_UPSERVICE_ECHO)
        send_to_sender(command);
    else
        on_program_command(command);
    return true;
}

void UpdateService::on_program_command(const ExchangeCommandPtr& command)
{
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = command;
    waiting->sender = sender_endpoint_;
    waiting->arrived = datagram_arrival();
    waiting->listed = is_listed_port(waiting->sender.port());
    int result = VMR_CMD_EXEC_OK;
    switch (recent_.offer(waiting->sender, *command, waiting->listed, waiting->arrived, result)) {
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

WaitingCommand::Clock::time_point UpdateService::datagram_arrival()
{
    if (arrival_datagram_ != datagram_number()) {
        arrival_datagram_ = datagram_number();
        arrival_ = WaitingCommand::Clock::now();
    }
    return arrival_;
}

bool UpdateService::is_listed_port(unsigned short port) const
{
    for (const UpdateConfigure::ItemCache::entry_type& entry : get_update_configure()->items())
        if (entry.second->port == port)
            return true;
    return false;
}

bool UpdateService::is_listed_program(const std::string& program) const
{
    return static_cast<bool>(get_update_configure()->find_item_by_host(program));
}

std::string UpdateService::prepare(WaitingCommand& waiting)
{
    waiting.program = waiting.command->data();
    if (waiting.command->action() == ACTION_UPSERVICE_REGHOST) {
        if (!read_registration(waiting))
            return BAD_FORMAT;
        waiting.program = waiting.item->host;
    }
    if (!program_check_on()) {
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

bool UpdateService::read_registration(WaitingCommand& waiting)
{
    waiting.item = boost::make_shared<AutoUpdateItem>();
    std::string problem;
    return parse_update_item(waiting.command->data(), *waiting.item, &problem);
}

void UpdateService::on_rule_decision(const WaitingCommandPtr& waiting, const std::string& refusal)
{
    if (!refusal.empty()) {
        refuse(waiting, refusal);
        return;
    }
    act(waiting);
}

std::string UpdateService::registration_refusal(const WaitingCommand& waiting,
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

bool UpdateService::changes_only_version(const AutoUpdateItem& item)
{
    const AutoUpdateItemPtr listed = get_update_configure()->find_item_by_host(item.host);
    return listed && listed->port == item.port && listed->sid == item.sid &&
           listed->osid == item.osid && listed->guard == item.guard &&
           listed->interval == item.interval && listed->ginterval == item.ginterval;
}

void UpdateService::act(const WaitingCommandPtr& waiting)
{
    const int action = waiting->command->action();
    if (action == ACTION_UPSERVICE_REGHOST) {
        do_reghost(waiting);
        return;
    }
    if (action == ACTION_UPSERVICE_STOPGUARD)
        do_stop_guard(*waiting);
    else
        do_remove(*waiting);
    end_silently(*waiting);
}

void UpdateService::refuse(const WaitingCommandPtr& waiting, const std::string& why)
{
    log_refusal(*waiting, why);
    if (waiting->command->action() == ACTION_UPSERVICE_REGHOST)
        answer_registration(waiting, VMR_JSON_PARSER_FAILED, false);
    else
        end_silently(*waiting);
}

template <class... Pieces>
void UpdateService::log_about(int level, const char* kind, const std::string& program,
                              const Pieces&... pieces)
{
    if (command_log_.allow(level, kind, program, !is_listed_program(program)))
        get_logger()->log(level, kind, pieces...);
}

void UpdateService::log_refusal(WaitingCommand& waiting, const std::string& why)
{
    const ExchangeCommand& command = *waiting.command;
    if (why == BAD_FORMAT) {
        log_about(LOG_ERROR, "RegHost failed,bad format:", command.data(), outside(command.data()));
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
        log_about(LOG_ERROR, kind, waiting.program, command.action(), ",program:",
                  outside(waiting.program), ",from:", from, ",uid:", why);
        return;
    }
    log_about(LOG_ERROR, "Command refused:", waiting.program, command.action(), ",program:",
              outside(waiting.program), ",from:", from, ",rule:", why);
}

void UpdateService::do_reghost(const WaitingCommandPtr& waiting)
{
    AutoUpdateItemPtr item = waiting->item;
    if (program_check_on()) {
        // What was true when it arrived may have changed while it waited.
        std::string refusal = registration_refusal(*waiting, *item);
        if (refusal.empty() && !waiting->needs_walk && !changes_only_version(*item))
            refusal = "the program's item changed while it waited";
        if (!refusal.empty()) {
            refuse(waiting, refusal);
            return;
        }
    }
    if (!may_run(*item)) {
        answer_registration(waiting, VMR_JSON_PARSER_FAILED, false);
        return;
    }
    UpdateConfigure* configure = get_update_configure();
    const AutoUpdateItemPtr listed = configure->find_item_by_host(item->host);
    if (listed)
        log_about(LOG_WARNING, "do_reghost but it was already guard:", item->host,
                  outside(item->host));
    else
        log_about(LOG_INFO, "Will add item:", item->host, outside(item->host));
    const Json::Value before = listed ? listed->to_json() : Json::Value();
    AutoUpdateItemPtr dropped;
    item = configure->add_item(item, &dropped);
    if (dropped)
        remove_service(dropped->id);
    // The program registers: its lines that repeated are written at once again.
    if (!program_lines_->empty())
        program_lines_->reset(item->host);

    if (AutoUpdateServicePtr service = find_service(item->id))
        service->on_re_reghost();
    else
        load_item(item->id, true);
    // Answered once the items file holds it: nothing is answered "ok" that a crash could lose.
    answer_registration(waiting, VMR_CMD_EXEC_OK, !listed || dropped || before != item->to_json());
}

void UpdateService::answer_registration(const WaitingCommandPtr& waiting, int result,
                                        bool changed)
{
    boost::weak_ptr<UpdateService> weak = shared_from_this();
    get_update()->items_commit().commit(changed, [weak, waiting, result] {
        if (boost::shared_ptr<UpdateService> self = weak.lock())
            self->send_answer(*waiting, result);
    });
}

void UpdateService::send_answer(const WaitingCommand& waiting, int result)
{
    // The copies are told by the command as it came: counted before the answer changes it.
    const std::size_t copies = recent_.answered(waiting.sender, *waiting.command, true, result);
    const ExchangeCommandPtr& command = waiting.command;
    command->set_result(result);
    if (result == VMR_CMD_EXEC_OK)
        command->set_data("ok");
    // The copies that waited are told by one more answer in all: the same bytes again
    // serve only against a lost datagram, and a sender that sent its command a hundred
    // times must not make the loop answer a hundred times at once.
    for (std::size_t sent = 0; sent <= std::min<std::size_t>(copies, 1); ++sent)
        send_exchange_command(command, waiting.sender);
}

void UpdateService::answer_copy(const WaitingCommand& copy, int result)
{
    if (copy.command->action() != ACTION_UPSERVICE_REGHOST)
        return;
    copy.command->set_result(result);
    if (result == VMR_CMD_EXEC_OK)
        copy.command->set_data("ok");
    send_exchange_command(copy.command, copy.sender);
}

void UpdateService::end_silently(const WaitingCommand& waiting)
{
    recent_.answered(waiting.sender, *waiting.command, false, VMR_CMD_EXEC_OK);
}

bool UpdateService::may_run(const AutoUpdateItem& item)
{
    std::string reason;
    if (item.host.empty() || names_nothing(item.host) || is_trusted_executable(item.host, reason))
        return true;
    // The daemon would run it, usually as root: another user must not be able to change it.
    log_about(LOG_ERROR, "RegHost refused, the executable is not safe to run:", item.host,
              outside(reason));
    return false;
}

void UpdateService::do_stop_guard(const WaitingCommand& waiting)
{
    const std::string& host = waiting.command->data();
    const AutoUpdateItemPtr item = get_update_configure()->find_item_by_host(host);
    if (!item) {
        log_about(LOG_ERROR, "No update service found:", host, outside(host));
        return;
    }
    const AutoUpdateServicePtr service = find_service(item->id);
    if (!service) {
        log_about(LOG_ERROR, "No update service found for:", host, item->id);
        return;
    }
    if (get_update_configure()->get_int("System.forceguard", 1) == 1) {
        log_about(LOG_WARNING,
                  "Since it force guard,so skip process ACTION_UPSERVICE_STOPGUARD messages",
                  host);
        return;
    }
    service->stop_guard();
}

void UpdateService::do_remove(const WaitingCommand& waiting)
{
    const std::string& host = waiting.command->data();
    UpdateConfigure* configure = get_update_configure();
    const AutoUpdateItemPtr item = configure->find_item_by_host(host);
    if (!item) {
        log_about(LOG_ERROR, "No update service found:", host, outside(host));
        return;
    }
    if (find_service(item->id)) {
        log_about(LOG_INFO, "Remove soft from update service:", host, outside(host));
        remove_service(item->id);
    } else {
        // Still removed: the program asked for it.
        log_about(LOG_ERROR, "Update config error for:", host, outside(item->host));
    }
    configure->remove_item(item->id);
    get_update()->items_commit().commit(true);
}

} // namespace update
} // namespace orvantis
