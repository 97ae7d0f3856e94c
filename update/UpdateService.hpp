#pragma once

#include "AutoUpdateService.hpp"
#include "exchange/SimpleUdpCommonClient0.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <set>

namespace orvantis {
namespace update {

// The daemon's UDP service on Update.port: discovery of the family's servers and their
// lists, the loader of the registered items, the commands of the guarded programs, and
// the exchange through which every request of the daemon goes.
class UpdateService : public SimpleUdpCommonClient0,
                      public boost::enable_shared_from_this<UpdateService> {
public:
    // Ids of items still to load, smallest first.
    typedef boost::shared_ptr<std::set<int>> IdSet;

    explicit UpdateService(boost::asio::io_service& io_service);
    ~UpdateService() override;

    // Binds 0.0.0.0 at Update.port, starts the exchange and discovery; false when the bind fails.
    bool start() override;
    // Cancels every registered service; the socket stays open.
    void stop() override;
    // The guarded programs' commands, from loopback only.
    bool on_command(const ExchangeCommandPtr& command) override;
    // Receiving has ended: stop, and be replaced 20 seconds later.
    void on_exchange_error(const boost::system::error_code& error) override;

    // The registered service of an item, or none.
    AutoUpdateServicePtr find_service(int id) const;
    // Registers service under its item's id, cancelling one registered before.
    void add_service(const AutoUpdateServicePtr& service);

private:
    void query_server_address();
    void on_query_server_address(int code, const ExchangeCommandPtr& reply);
    void query_server_list();
    void on_query_server_list(int code, const ExchangeCommandPtr& reply);
    // Replaces this service 20 seconds from now, unless it was replaced meanwhile.
    void restart_later();
    // Runs function seconds from now if this service still exists then.
    void execute_later(int seconds, void (UpdateService::*function)());

    void load_update_items();
    void load_item(int id, const IdSet& remaining);
    void load_next(const IdSet& remaining);
    void on_auto_update_result(const AutoUpdateServicePtr& service, const IdSet& remaining,
                               int code);

    void do_reghost(const ExchangeCommandPtr& command);
    void do_stop_guard(const ExchangeCommandPtr& command);
    void do_remove(const ExchangeCommandPtr& command);
    void remove_service(int id);

    std::map<int, AutoUpdateServicePtr> services_;
    boost::asio::ip::udp::endpoint server_endpoint_;
};

} // namespace update
} // namespace orvantis
