#pragma once

#include "exchange/SimpleUdpCommonClient0.hpp"
#include "item/AutoUpdateService.hpp"
#include "log/RepeatedLines.hpp"
#include "sender/ProgramCommands.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace orvantis {
namespace update {

// The daemon's UDP service on Update.port: discovery of the family's servers and their
// lists, the loader of the registered items, the commands of the guarded programs, and
// the exchange through which every request of the daemon goes. Guarding never waits for
// the servers: the items are loaded at start, each starting its own cycle at once. The
// socket is bound once and kept for the daemon's whole run: a discovery that fails is tried
// again over the same exchange, so nothing that the items have in flight is lost and the
// port is never free for another process to take. The programs' commands that change what
// the daemon runs are taken only when every socket on the sender's port belongs to root or
// to the daemon's own user and, unless the setting Update.program_check is 0, when a
// process of the program named holds one of them (the program rule, for which a command
// waits, with the commands' way to their answer, in ProgramCommands): a program registers
// only itself. A copy of a command is never carried out twice.
class UpdateService : public SimpleUdpCommonClient0,
                      public boost::enable_shared_from_this<UpdateService> {
public:
    typedef std::map<int, AutoUpdateServicePtr> ServiceMap;

    // The periods and try counts of the service and of the items' services it builds. The
    // defaults are the daemon's; tests give shorter ones.
    struct Settings {
        Settings();
        // Retry period and try limit of the exchange.
        Duration period;
        int tries;
        // Wait before a failed discovery is tried again, and before receiving starts again
        // after a receive error.
        Duration discovery_retry_delay;
        // Wait before a server list that failed is asked for again.
        Duration list_retry_delay;
        // How long discovery waits for an answer, and its retry period.
        Duration discovery_wait;
        Duration discovery_period;
        // For every item's service.
        AutoUpdateService::Settings guard;
        // How commands wait for their senders' lookups and for a process of the program
        // they name, and how both are found.
        ProgramRule::Settings program_rule;
    };

    explicit UpdateService(boost::asio::io_service& io_service,
                           const Settings& settings = Settings());
    ~UpdateService() override;

    // Binds 0.0.0.0 at Update.port, starts the exchange, discovery and the loader of the
    // items; false when the bind fails.
    bool start() override;
    // Cancels every registered service; the socket stays open.
    void stop() override;
    // The guarded programs' commands, from loopback only; registration, stop guard and
    // removal only from a port whose sockets all belong to root or to the daemon's user,
    // and from a process of the program named unless the setting says otherwise.
    bool on_command(const ExchangeCommandPtr& command) override;
    // Receiving has ended: it starts again on the same socket after the retry delay.
    void on_exchange_error(const boost::system::error_code& error) override;

    // A new service for item with this service's settings, not registered.
    AutoUpdateServicePtr create_service(const AutoUpdateItemPtr& item);
    // The registered service of an item, or none.
    AutoUpdateServicePtr find_service(int id) const;
    // Registers service under its item's id, cancelling one registered before.
    void add_service(const AutoUpdateServicePtr& service);
    // Folds the lines that the programs' failures repeat (by the program's path): for as
    // long as a program cannot be reached or started, every round of guarding writes them.
    const boost::shared_ptr<RepeatedLines>& program_lines() const { return program_lines_; }

private:
    void query_server_address();
    void on_query_server_address(int code, const ExchangeCommandPtr& reply);
    void query_server_list();
    void on_query_server_list(int code, const ExchangeCommandPtr& reply);
    void on_server_list_loaded();
    // Starts discovery again after the retry delay.
    void retry_discovery_later();
    // Runs function after delay if this service still exists then.
    void execute_later(Duration delay, void (UpdateService::*function)());
    // Whether a line of kind about the failure of discovery is written (discovery_lines_):
    // cause, the server asked for the lists; none for the address (the query servers).
    bool discovery_line(const char* kind, const std::string& cause = std::string());

    void load_update_items();
    // Builds, registers and starts the service of item id, unless it has one or is gone;
    // registered: loaded for a registration rather than from the items file.
    void load_item(int id, bool registered);
    // The first notification of a service that load_item started.
    void on_auto_update_result(const AutoUpdateServicePtr& service, bool registered, int code);
    // When the datagram being read arrived: its frames arrived together.
    WaitingCommand::Clock::time_point datagram_arrival();
    // The steps that carry a command out, once the program rule let it through: a
    // registration lists the item and starts or tells its service, then is answered; a stop
    // guard ends the guarding of the program, a removal its item.
    void do_reghost(const WaitingCommandPtr& waiting);
    // Whether the item's executable may be run: true for one that does not exist yet.
    bool may_run(const WaitingCommand& waiting);
    void do_stop_guard(const WaitingCommand& waiting);
    void do_remove(const WaitingCommand& waiting);
    // A listed item's port: its lines are the program's.
    std::string listed_program(const boost::asio::ip::udp::endpoint& peer) const override;
    void remove_service(int id);

    Settings settings_;
    ServiceMap services_;
    boost::asio::ip::udp::endpoint server_endpoint_;
    // The programs' commands from their arrival to their answer.
    boost::shared_ptr<ProgramCommands> commands_;
    // System.forceguard, read at start.
    bool force_guard_ = true;
    // The datagram whose frames are being read, and when it arrived.
    std::uint64_t arrival_datagram_ = 0;
    WaitingCommand::Clock::time_point arrival_;
    // Discovery fails again and again while the servers cannot be reached: its lines, and
    // those of the query servers' exchanges, are folded.
    boost::shared_ptr<RepeatedLines> discovery_lines_;
    boost::shared_ptr<RepeatedLines> program_lines_;
};

} // namespace update
} // namespace orvantis
