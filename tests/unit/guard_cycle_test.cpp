// The guard cycle and the restart procedure of one item, against a fake program on the
// loopback, with an item's second and the exchange's period a few milliseconds long.
#include "LoopbackPeer.hpp"
#include "WireTestUtil.hpp"

#include "AutoUpdateService.hpp"
#include "exchange/CommandCipher.hpp"
#include "exchange/SimpleUdpCommonClient0.hpp"
#include "log/StatusCodes.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

using namespace orvantis;
using boost::asio::ip::udp;
using orvantis::update::AutoUpdateItemPtr;
using orvantis::update::AutoUpdateService;
using orvantis::update::AutoUpdateServicePtr;

namespace {

typedef boost::shared_ptr<ExchangeCommand> Command;

// One of the item's seconds, and the exchange's retry period.
const std::chrono::milliseconds UNIT(5);

// An exchange on an ephemeral port; a registration (5915) that reaches it calls
// on_register, as the UDP service's re-registration does.
class Exchange : public SimpleUdpCommonClient0 {
public:
    explicit Exchange(boost::asio::io_service& io_service) : SimpleUdpCommonClient0(io_service)
    {
        sender_endpoint_ = udp::endpoint(boost::asio::ip::address_v4::any(), 0);
        open_and_bind();
        start_exchange(UNIT, 4);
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

// The guarded program: answers probes with result while answering.
class Program {
public:
    explicit Program(boost::asio::io_service& io_service) : peer(io_service)
    {
        peer.set_responder([this](const Command& command) {
            if (command->action() != ACTION_UPSERVICE_GUARD || !answering)
                return Command();
            Command reply = boost::make_shared<ExchangeCommand>(*command);
            reply->set_result(result);
            return reply;
        });
    }
    // Probes received, each once however often it was sent.
    std::size_t probes() const { return probe_ids().size(); }
    std::set<std::uint32_t> probe_ids() const
    {
        std::set<std::uint32_t> ids;
        for (const Command& command : peer.received)
            if (command->action() == ACTION_UPSERVICE_GUARD)
                ids.insert(command->exchangeid());
        return ids;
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
};

// Records the starts of the program's executable and answers them as told.
struct Starter {
    int result = 0;
    std::string output;
    bool leave_running = false;
    std::vector<std::string> starts;

    AutoUpdateService::ProgramStarter function()
    {
        return [this](const std::string& path, std::string& out, RunningChild& child) {
            starts.push_back(path);
            out = output;
            if (leave_running)
                child.mark();
            return result;
        };
    }
};

class GuardCycle : public ::testing::Test {
protected:
    GuardCycle() : exchange(io_service), program(io_service)
    {
        set_command_key("throwaway guard cycle test key");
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
        settings.node_servers = [this] { return node_servers; };
        exchange.on_register = [this] { service->on_re_reghost(); };
    }
    ~GuardCycle() override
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io_service.restart();
            io_service.run_one_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void run_for(std::chrono::milliseconds time)
    {
        const auto until = std::chrono::steady_clock::now() + time;
        run_until([until] { return std::chrono::steady_clock::now() >= until; });
    }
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
    std::size_t node_servers = 1;
    int saves = 0;
};

TEST_F(GuardCycle, FourUnansweredProbesBringElevenStartsThenProbesAgain)
{
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() >= 3; }));
    EXPECT_EQ(count(VMR_CMD_EXEC_OK), notes.size());
    const std::size_t answered = program.probes();

    program.answering = false;
    ASSERT_TRUE(run_until(
        [&] { return starter.starts.size() == 11 && program.probes() == answered + 4 + 1; }));
    EXPECT_EQ(count(VMR_CMD_EXEC_TIMEOUT), 4u + 1u) << "four probes, then the restart's time-out";
    EXPECT_EQ(starter.starts.front(), item->host);
    ASSERT_TRUE(run_until([&] { return program.notices() == 11; }));
    for (const Command& command : program.peer.received) {
        if (command->action() == ACTION_UPSERVICE_UPDATESTOP) {
            EXPECT_EQ(command->data(), "Will restart the service...");
        }
    }
    EXPECT_EQ(service->state(), VMR_SV_DL_GUARDING);
}

TEST_F(GuardCycle, AFailedStartOrAnEmptyHostLetsTheProbesResume)
{
    const struct {
        const char* name;
        std::string host;
        int result;
    } cases[] = {{"the start fails", "/opt/app/bin/app", VMR_EXECUTE_SHELL_FAILED},
                 {"no executable", "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wire_test::LogCapture log;
        item->host = c.host;
        starter.result = c.result;
        starter.starts.clear();
        notes.clear();
        program.answering = false;
        start();
        ASSERT_TRUE(run_until([&] { return service->state() == VMR_SV_ST_RESTARTING; }));
        program.answering = true;
        ASSERT_TRUE(run_until([&] { return !notes.empty() && notes.back() == VMR_CMD_EXEC_OK; }));
        EXPECT_EQ(starter.starts.size(), c.host.empty() ? 0u : 1u);
        EXPECT_EQ(count(VMR_EXECUTE_SHELL_FAILED), c.host.empty() ? 0u : 1u);
        service->cancel();
        program.answering = false;
    }
}

TEST_F(GuardCycle, ACancelDuringARestartIsNotASuccess)
{
    start();
    ASSERT_TRUE(restart_until(2));
    const std::size_t probes = program.probes();
    service->cancel();
    run_for(std::chrono::milliseconds(40));
    EXPECT_EQ(starter.starts.size(), 2u);
    EXPECT_EQ(program.probes(), probes);
    EXPECT_EQ(count(VMR_CMD_EXEC_OK), 0u);
    EXPECT_EQ(notes.back(), VMR_SYSTEM_CANCELED);
}

TEST_F(GuardCycle, AReRegistrationEndsTheRestartWhenEverItComes)
{
    const struct {
        const char* name;
        int polls;
        bool wait_expired;
    } cases[] = {{"the poll's wait is cancelled", 10, false},
                 {"the poll's wait had expired already", 10, true},
                 {"in the wait after the last start", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.restart_polls = c.polls;
        starter.starts.clear();
        notes.clear();
        start();
        ASSERT_TRUE(restart_until(1));
        const std::size_t probes = program.probes();
        if (c.wait_expired)
            std::this_thread::sleep_for(UNIT * 3); // handled with the registration, in one turn
        program.answering = true;
        program.register_at(exchange.port());
        ASSERT_TRUE(run_until([&] { return program.probes() > probes; }));
        EXPECT_EQ(starter.starts.size(), 1u) << "no further start";
        EXPECT_EQ(notes.back(), VMR_CMD_EXEC_OK);
        ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_OK) == 2; })) << "guarding goes on";
        service->cancel();
    }
}

TEST_F(GuardCycle, OneProbeIsInFlightAndStrayAnswersCountForNothing)
{
    program.answering = false;
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() == 1; }));
    service->start();
    service->on_re_reghost();
    Command stray = boost::make_shared<ExchangeCommand>(*program.peer.received[0]);
    stray->set_exchangeid(stray->exchangeid() + 1000);
    program.peer.send_commands(
        {stray}, udp::endpoint(boost::asio::ip::address_v4::loopback(), exchange.port()));
    ASSERT_TRUE(run_until([&] { return program.probes() == 2; }));
    EXPECT_EQ(notes, std::vector<int>{VMR_CMD_EXEC_TIMEOUT}) << "the retry follows the time-out";
    run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(program.probes(), 2u) << "nothing beside the one probe in flight";
}

TEST_F(GuardCycle, AStartWhileTheLastOneStillRunsIsSkipped)
{
    const wire_test::LogCapture log;
    starter.leave_running = true;
    start();
    program.answering = false;
    ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_TIMEOUT) == 5; }));
    EXPECT_EQ(starter.starts.size(), 1u);
    EXPECT_EQ(program.notices(), 1u);
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "[WARNING]: The last start still runs, so skip this start of:" + item->host),
        10);
}

TEST_F(GuardCycle, AGintervalBelowOneCountsAsOneAndTheSumNeverOverflows)
{
    const wire_test::LogCapture log;
    item->ginterval = INT_MIN;
    item->interval = 3;
    start();
    ASSERT_TRUE(run_until([&] {
        const std::vector<std::string> lines = log.lines();
        return std::find(lines.begin(), lines.end(),
                         "[INFO]: Version check skipped for:" + item->host) != lines.end();
    }));
    EXPECT_EQ(program.probes(), 5u) << "four waits of one second each exceed an interval of 3";
}

TEST_F(GuardCycle, ACheckWithoutANodeServerFailsWith108AndComesAgainNextInterval)
{
    const wire_test::LogCapture log;
    node_servers = 0;
    for (const int guard : {2, 1}) {
        SCOPED_TRACE(guard);
        item->guard = guard;
        item->interval = 0;
        notes.clear();
        start();
        ASSERT_TRUE(run_until([&] { return count(VMR_NETWORK_UNREACHABLE) == 3; }));
        if (guard == 2) {
            EXPECT_GE(program.probes(), 3u) << "guarding goes on";
        }
        service->cancel();
    }
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(lines.front(), "[ERROR]: No node server found,start update failed:0");
}

TEST_F(GuardCycle, AProbeOfAReplacedExchangeGoesAgainThroughItsSuccessor)
{
    Exchange successor(io_service);
    program.answering = false;
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() == 1; }));
    current = &successor;
    exchange.abandon_pending(VMR_SYSTEM_CANCELED);
    const std::size_t sent = program.peer.received.size();
    ASSERT_TRUE(run_until(
        [&] { return successor.pending_count() == 1 && program.peer.received.size() > sent; }));
    EXPECT_TRUE(notes.empty()) << "the abandoned probe counts for nothing";
    program.answering = true;
    ASSERT_TRUE(run_until([&] { return !notes.empty(); }));
    EXPECT_EQ(notes, std::vector<int>{VMR_CMD_EXEC_OK});
}

TEST_F(GuardCycle, StopGuardClearsTheBitSavesAndEndsTheProbes)
{
    item->guard = 3;
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() >= 1; }));
    service->stop_guard();
    service->stop_guard();
    EXPECT_EQ(item->guard, 1);
    EXPECT_EQ(saves, 2);
    const std::size_t probes = program.probes();
    run_for(std::chrono::milliseconds(30));
    EXPECT_LE(program.probes(), probes + 1) << "at most the probe already under way";
    EXPECT_EQ(starter.starts.size(), 0u);
}

} // namespace
