#pragma once

// The bed of the item service tests: one AutoUpdateService on a test I/O service with an
// exchange of its own, a fake guarded program and a fake node server on the loopback,
// an item's second and the exchange's period a few milliseconds long.
#include "LoopbackPeer.hpp"
#include "WireTestUtil.hpp"
#include "test_support.hpp"

#include "exchange/CommandCipher.hpp"
#include "exchange/SimpleUdpCommonClient0.hpp"
#include "item/AutoUpdateService.hpp"
#include "log/StatusCodes.hpp"
#include "package/UpdateFolders.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace item_test {

using namespace orvantis;
using boost::asio::ip::udp;
using orvantis::update::AutoUpdateItemPtr;
using orvantis::update::AutoUpdateService;
using orvantis::update::AutoUpdateServicePtr;

typedef boost::shared_ptr<ExchangeCommand> Command;

// One of the item's seconds, and the exchange's retry period.
const std::chrono::milliseconds UNIT(5);

// An exchange on an ephemeral port that re-sends a request tries times (with 0 it never
// gives one up); a registration (5915) that reaches it calls on_register, as the UDP
// service's re-registration does.
class Exchange : public SimpleUdpCommonClient0 {
public:
    explicit Exchange(boost::asio::io_service& io_service, int tries = 4)
        : SimpleUdpCommonClient0(io_service)
    {
        sender_endpoint_ = udp::endpoint(boost::asio::ip::address_v4::any(), 0);
        open_and_bind();
        start_exchange(UNIT, tries);
    }
    unsigned short port() { return socket().local_endpoint().port(); }
    bool on_command(const Command& command) override
    {
        if (command->action() != ACTION_UPSERVICE_REGHOST || !on_register)
            return false;
        on_register();
        return true;
    }
    boost::function<void()> on_register;
};

inline Command answer_to(const Command& request, int result)
{
    Command reply = boost::make_shared<ExchangeCommand>(*request);
    reply->set_result(result);
    return reply;
}

inline std::size_t count_action(const std::vector<Command>& commands, int action)
{
    return std::count_if(commands.begin(), commands.end(),
                         [action](const Command& c) { return c->action() == action; });
}

// The exchangeids of the commands that match: each request once, however often it was sent.
template <class Match>
std::set<std::uint32_t> exchange_ids(const std::vector<Command>& commands, Match match)
{
    std::set<std::uint32_t> ids;
    for (const Command& command : commands)
        if (match(command))
            ids.insert(command->exchangeid());
    return ids;
}

// The guarded program: answers probes with result while answering, and the update's
// stop requests with stop_result while answering_stops.
class Program {
public:
    explicit Program(boost::asio::io_service& io_service) : peer(io_service)
    {
        peer.set_responder([this](const Command& command) {
            if (command->action() == ACTION_UPSERVICE_GUARD && answering)
                return answer_to(command, result);
            if (is_stop_request(command) && answering_stops)
                return answer_to(command, stop_result);
            return Command();
        });
    }
    static bool is_stop_request(const Command& command)
    {
        return command->action() == ACTION_UPSERVICE_UPDATESTOP &&
               command->data() == "Will updating the service...";
    }
    // The stop requests received, each once however often it was sent.
    std::size_t stop_requests() const
    {
        return exchange_ids(peer.received, &Program::is_stop_request).size();
    }
    // Probes received, each once however often it was sent.
    std::size_t probes() const { return probe_ids().size(); }
    std::set<std::uint32_t> probe_ids() const
    {
        return exchange_ids(peer.received, [](const Command& command) {
            return command->action() == ACTION_UPSERVICE_GUARD;
        });
    }
    std::size_t notices() const
    {
        return std::count_if(peer.received.begin(), peer.received.end(), [](const Command& c) {
            return c->action() == ACTION_UPSERVICE_UPDATESTOP;
        });
    }
    // Sends a registration to the daemon's exchange at port.
    void register_at(unsigned short port)
    {
        Command command = boost::make_shared<ExchangeCommand>();
        command->set_action(ACTION_UPSERVICE_REGHOST);
        peer.send_commands({command}, udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    }

    LoopbackPeer peer;
    bool answering = true;
    int result = 0;
    bool answering_stops = true;
    int stop_result = 0;
};

// A node server: answers version checks (5203) with check_result and the latest version
// in field 11, update requests (5205) with update_result and update_data.
class Node {
public:
    explicit Node(boost::asio::io_service& io_service) : peer(io_service)
    {
        peer.set_responder([this](const Command& command) {
            if (command->action() == ACTION_NODE_CHECKVERSION && answering) {
                Command reply = answer_to(command, check_result);
                reply->set_value(latest);
                return reply;
            }
            if (command->action() == ACTION_NODE_AUTOUPDATE && answering) {
                Command reply = answer_to(command, update_result);
                reply->set_data(update_data);
                return reply;
            }
            return Command();
        });
    }
    udp::endpoint endpoint() const { return peer.endpoint(); }
    // Requests of an action received, each send counted.
    std::size_t received(int action) const { return count_action(peer.received, action); }
    // Requests of an action received, re-sends not counted (they keep their exchangeid).
    std::size_t requests(int action) const
    {
        return exchange_ids(
                   peer.received,
                   [action](const Command& command) { return command->action() == action; })
            .size();
    }

    LoopbackPeer peer;
    bool answering = true;
    int check_result = 0;
    std::int64_t latest = 0;
    int update_result = 0;
    std::string update_data = R"({"ver":1,"level":0})";
};

// Records the starts of the program's executable and answers them as told, on a later
// turn as a real start does.
struct Starter {
    int result = 0;
    std::string output;
    bool leave_running = false;
    // The end of a start is kept in release until the test calls it.
    bool hold = false;
    std::function<void()> release;
    std::vector<std::string> starts;

    AutoUpdateService::ProgramStarter function()
    {
        return [this](boost::asio::io_service& io_service, const std::string& path,
                      RunningChild& child, const AutoUpdateService::StartCompletion& done) {
            starts.push_back(path);
            if (leave_running)
                child.mark();
            const int code = result;
            const std::string text = output;
            if (hold)
                release = [done, code, text] { done(code, text); };
            else
                io_service.post([done, code, text] { done(code, text); });
        };
    }
};

class ItemServiceBed : public ::testing::Test {
protected:
    ItemServiceBed() : exchange(io_service), program(io_service), node(io_service)
    {
        set_command_key("throwaway item service test key");
        item = boost::make_shared<AutoUpdateItem>();
        item->sid = 1;
        item->osid = 4;
        item->ver = 10014;
        item->guard = 2;
        item->host = "/opt/app/bin/app";
        item->interval = 18000;
        item->ginterval = 1;
        item->port = program.peer.endpoint().port();
        settings.second = UNIT;
        settings.start_program = starter.function();
        settings.exchange = [this] { return current; };
        settings.save_items = [this] { ++saves; };
        settings.random_node_server = [this](udp::endpoint& endpoint) {
            ++node_draws;
            endpoint = node.endpoint();
            return node_servers > 0;
        };
        settings.update_folders = [this] { return &folders; };
        settings.check_margin = UNIT * 4;
        exchange.on_register = [this] { service->on_re_reghost(); };
        item->ver = 10014;
        node.latest = item->ver;
    }
    ~ItemServiceBed() override
    {
        if (service)
            service->cancel();
    }

    // Builds the service with a callback that records every notification, and starts it.
    void start()
    {
        service = boost::make_shared<AutoUpdateService>(io_service, item, settings);
        service->set_state_callback([this](int code) { notes.push_back(code); });
        service->start();
    }
    // Runs handlers one at a time until done() holds, for at most five seconds.
    template <class Done> bool run_until(Done done)
    {
        return test_support::run_handlers_until(io_service, done);
    }
    void run_for(std::chrono::milliseconds time) { test_support::run_handlers_for(io_service, time); }
    std::size_t count(int code) const { return std::count(notes.begin(), notes.end(), code); }
    // Silences the program until the restart begins, and runs until starts have been made.
    bool restart_until(std::size_t starts)
    {
        program.answering = false;
        return run_until([&] { return starter.starts.size() >= starts; });
    }

    boost::asio::io_service io_service;
    Exchange exchange;
    Program program;
    Starter starter;
    SimpleUdpExchangeProcesser* current = &exchange;
    AutoUpdateItemPtr item;
    AutoUpdateService::Settings settings;
    AutoUpdateServicePtr service;
    std::vector<int> notes;
    Node node;
    // The node servers that the lists name: the one above, or none.
    std::size_t node_servers = 1;
    int node_draws = 0;
    orvantis::update::UpdateFolders folders;
    int saves = 0;
};

} // namespace item_test
