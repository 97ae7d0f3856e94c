#include "UpdateService.hpp"

#include "Update.hpp"
#include "exchange/QueryServerClient.hpp"
#include "exchange/VitalConfigure.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "model/AutoUpdateItem.hpp"
#include "util/EndpointUtil.hpp"
#include "util/TrustedExecutable.hpp"

#include <boost/make_shared.hpp>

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

// What a registration lacks of its waits, and what is taken instead; empty when nothing.
std::string lacking_intervals(const AutoUpdateItem& item)
{
    std::string text;
    if (item.ginterval < AutoUpdateItem::LEAST_GUARD_SECONDS)
        text = "\"ginterval\" (taken as " + std::to_string(item.guard_seconds()) + " s)";
    if (item.interval < 1)
        text += std::string(text.empty() ? "" : " and ") + "\"interval\" (taken as " +
                std::to_string(item.check_seconds()) + " s)";
    return text;
}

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
    ProgramCommands::Steps steps;
    steps.reghost = [this](const WaitingCommandPtr& waiting) { do_reghost(waiting); };
    steps.stop_guard = [this](const WaitingCommand& waiting) { do_stop_guard(waiting); };
    steps.remove = [this](const WaitingCommand& waiting) { do_remove(waiting); };
    steps.send = [this](const ExchangeCommandPtr& command,
                        const boost::asio::ip::udp::endpoint& to) {
        send_exchange_command(command, to);
    };
    // They carry nothing out once this service is gone: it stops them.
    commands_ = boost::make_shared<ProgramCommands>(io_service, settings.program_rule, steps,
                                                    sender_log_budget(), listed_log_budget());
}

UpdateService::~UpdateService()
{
    commands_->stop();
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
    get_update_configure()->share_log_budgets(sender_log_budget(), listed_log_budget());
    // Read once: they decide every command, which senders may send in any number.
    force_guard_ = get_update_configure()->get_int("System.forceguard", 1) == 1;
    commands_->start(socket().local_endpoint().port(),
                     get_update_configure()->get_int("Update.program_check", 1) != 0);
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
        commands_->take(command, sender_endpoint_, datagram_arrival());
    return true;
}

WaitingCommand::Clock::time_point UpdateService::datagram_arrival()
{
    if (arrival_datagram_ != datagram_number()) {
        arrival_datagram_ = datagram_number();
        arrival_ = WaitingCommand::Clock::now();
    }
    return arrival_;
}

std::string UpdateService::listed_program(const boost::asio::ip::udp::endpoint& peer) const
{
    return peer.address().is_loopback() ? ProgramCommands::program_of_port(peer.port())
                                        : std::string();
}

void UpdateService::do_reghost(const WaitingCommandPtr& waiting)
{
    AutoUpdateItemPtr item = waiting->item;
    if (!may_run(*waiting)) {
        commands_->turn_down(waiting);
        return;
    }
    UpdateConfigure* configure = get_update_configure();
    const AutoUpdateItemPtr listed = configure->find_item_by_host(item->host);
    if (listed)
        commands_->log_about(LOG_WARNING, "do_reghost but it was already guard:", *waiting,
                             outside(item->host));
    else
        commands_->log_about(LOG_INFO, "Will add item:", *waiting, outside(item->host));
    const std::string lacking = lacking_intervals(*item);
    if (!lacking.empty())
        commands_->log_about(LOG_WARNING, "RegHost lacks:", *waiting, lacking,
                             ",for:", outside(item->host));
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
    // Answered once the write that holds it has ended: nothing is answered "ok" that a crash
    // could lose, unless that write failed (a full disk), which is then tried again.
    commands_->answer_registration(waiting, VMR_CMD_EXEC_OK,
                                   !listed || dropped || before != item->to_json());
}

bool UpdateService::may_run(const WaitingCommand& waiting)
{
    const AutoUpdateItem& item = *waiting.item;
    std::string reason;
    if (item.host.empty() || names_nothing(item.host) || is_trusted_executable(item.host, reason))
        return true;
    // The daemon would run it, usually as root: another user must not be able to change it.
    commands_->log_about(LOG_ERROR, "RegHost refused, the executable is not safe to run:", waiting,
                         outside(reason));
    return false;
}

void UpdateService::do_stop_guard(const WaitingCommand& waiting)
{
    const std::string& host = waiting.command->data();
    const AutoUpdateItemPtr item = get_update_configure()->find_item_by_host(host);
    if (!item) {
        commands_->log_about(LOG_ERROR, "No update service found:", waiting, outside(host));
        return;
    }
    const AutoUpdateServicePtr service = find_service(item->id);
    if (!service) {
        commands_->log_about(LOG_ERROR, "No update service found for:", waiting, item->id);
        return;
    }
    if (force_guard_) {
        commands_->log_about(
            LOG_WARNING, "Since it force guard,so skip process ACTION_UPSERVICE_STOPGUARD messages",
            waiting);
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
        commands_->log_about(LOG_ERROR, "No update service found:", waiting, outside(host));
        return;
    }
    if (find_service(item->id)) {
        commands_->log_about(LOG_INFO, "Remove soft from update service:", waiting, outside(host));
        remove_service(item->id);
    } else {
        // Still removed: the program asked for it.
        commands_->log_about(LOG_ERROR, "Update config error for:", waiting, outside(item->host));
    }
    configure->remove_item(item->id);
    get_update()->items_commit().commit(true);
}

} // namespace update
} // namespace orvantis
