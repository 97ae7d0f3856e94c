// The requests that the management port makes of an item: one version check of the port
// in flight per item, whose answer every caller that asked meanwhile hears, by its
// deadline at the latest, and the port's share of the exchange's table for its checks,
// update requests and stop requests.
#include "ItemServiceBed.hpp"

#include <set>
#include <utility>

using namespace item_test;

namespace {

class ManagementCheck : public ItemServiceBed {
protected:
    ManagementCheck()
    {
        item->guard = 1; // kept current and not guarded: nothing else goes to the exchange
    }
    // Starts the service and lets its first check find nothing newer: it is idle then.
    bool start_idle()
    {
        start();
        service->start_check_version();
        return run_until([&] { return service->state() == VMR_CMD_EXEC_OK; });
    }
    int ask()
    {
        return service->check_version(
            [this](int code, const Command& answer) { heard.emplace_back(code, answer); });
    }
    // The distinct exchangeids of the version checks that reached the node server.
    std::size_t checks_sent() const
    {
        std::set<std::uint32_t> ids;
        for (const Command& command : node.peer.received)
            if (command->action() == ACTION_NODE_CHECKVERSION)
                ids.insert(command->exchangeid());
        return ids.size();
    }

    std::vector<std::pair<int, Command>> heard;
};

} // namespace

TEST_F(ManagementCheck, ChecksWhileOneWaitsJoinItAndHearTheSameAnswerOrTimeOut)
{
    ASSERT_TRUE(start_idle());
    node.latest = 10020;
    for (bool answering : {false, true}) {
        node.answering = answering;
        heard.clear();
        const std::size_t sent = checks_sent();
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
        EXPECT_EQ(exchange.management_pending_count(), 1u);
        EXPECT_EQ(exchange.pending_count(), 1u);
        ASSERT_TRUE(run_until([&] { return heard.size() == 3; })) << answering;
        EXPECT_EQ(checks_sent(), sent + 1);
        for (const auto& answer : heard) {
            EXPECT_EQ(answer.first, answering ? VMR_CMD_EXEC_OK : VMR_CMD_EXEC_TIMEOUT);
            EXPECT_EQ(answer.second, heard.front().second) << "one answer for all";
        }
        if (answering) {
            EXPECT_EQ(orvantis::update::latest_version(*heard.front().second), 10020);
        }
        EXPECT_EQ(service->state(), VMR_CMD_EXEC_OK) << "the check leaves the state as it is";
    }
    // The check that follows an answer is a new one.
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    ASSERT_TRUE(run_until([&] { return heard.size() == 4; }));
    EXPECT_EQ(checks_sent(), 4u) << "the cycle's check, then three of the port";
}

TEST_F(ManagementCheck, WithoutANodeServerNothingWaitsAndTheNextCheckIsSentAgain)
{
    start(); // no check yet: no node server is remembered
    node_servers = 0;
    EXPECT_EQ(ask(), VMR_NETWORK_UNREACHABLE);
    node_servers = 1;
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    ASSERT_TRUE(run_until([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.front().first, VMR_CMD_EXEC_OK);
}

TEST_F(ManagementCheck, ACheckWhoseEndIsLostWithItsExchangeEndsAtItsDeadlineAndComesAgain)
{
    start();
    {
        // The check is dropped (no exchangeid can be drawn), and its exchange is replaced
        // before the turn of the completion that the drop posted.
        Exchange replaced(io_service);
        replaced.set_random_source([](std::uint32_t&) { return false; });
        current = &replaced;
        EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
        EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
        current = &exchange;
    }
    ASSERT_TRUE(run_until([&] { return heard.size() == 2; }));
    for (const auto& answer : heard)
        EXPECT_EQ(answer.first, VMR_CMD_EXEC_TIMEOUT);
    EXPECT_EQ(checks_sent(), 0u);
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    ASSERT_TRUE(run_until([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard.back().first, VMR_CMD_EXEC_OK) << "the item is checked again";
    EXPECT_EQ(checks_sent(), 1u);
}

TEST_F(ManagementCheck, TheLateEndOfACheckPastItsDeadlineLeavesTheNextCheckAlone)
{
    start();
    Exchange endless(io_service, 0); // gives no request up
    current = &endless;
    node.answering = false;
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    ASSERT_TRUE(run_until([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.front().first, VMR_CMD_EXEC_TIMEOUT);
    ASSERT_EQ(node.received(ACTION_NODE_CHECKVERSION), 1u);
    const Command first = node.peer.received.back();
    current = &exchange;
    node.answering = true;
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    // The first check's answer, late: it completes that check's request all the same.
    Command late = answer_to(first, 0);
    late->set_value(1);
    node.peer.send_commands({late}, udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                  endless.port()));
    ASSERT_TRUE(run_until([&] { return heard.size() == 2 && endless.pending_count() == 0; }));
    EXPECT_EQ(heard.back().first, VMR_CMD_EXEC_OK) << "the second check hears its own answer";
    EXPECT_NE(orvantis::update::latest_version(*heard.back().second), 1);
    run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(heard.size(), 2u) << "the late answer reaches nobody";
}

TEST_F(ManagementCheck, ACancelEndsTheCheckThatWaitsAndLetsGoOfTheService)
{
    settings.check_margin = std::chrono::hours(1);
    start();
    node.answering = false;
    EXPECT_EQ(ask(), VMR_CMD_EXEC_OK);
    service->cancel();
    EXPECT_EQ(ask(), VMR_SYSTEM_CANCELED) << "nothing starts or joins a check any more";
    ASSERT_TRUE(run_until([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.front().first, VMR_SYSTEM_CANCELED);
    const boost::weak_ptr<AutoUpdateService> weak = service;
    service.reset();
    // Once the exchange has given the request up, nothing holds the service.
    EXPECT_TRUE(run_until([&] { return weak.expired(); }));
    EXPECT_EQ(heard.size(), 1u) << "the exchange's time-out is heard by nobody";
}

TEST_F(ManagementCheck, UpdateAndStopRequestsOfThePortCountInItsShare)
{
    ASSERT_TRUE(start_idle());
    node.answering = false;
    program.answering_stops = false;
    EXPECT_EQ(service->manu_update_now(AutoUpdateService::StateCallback(),
                                       RequestOrigin::management),
              VMR_CMD_EXEC_OK);
    service->stop_service_and_wait([](int) {}, RequestOrigin::management);
    EXPECT_EQ(exchange.management_pending_count(), 2u);
    service->stop_service_and_wait([](int) {});
    EXPECT_EQ(exchange.pending_count(), 2u) << "a stop request while one waits joins it";
}
