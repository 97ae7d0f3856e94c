#include "exchange/PendingExchangeTable.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>

using namespace orvantis;

namespace {

// A request of origin whose command carries tag as its session id.
PendingExchange request(std::uint32_t tag, RequestOrigin origin)
{
    ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_sessionid(tag);
    return PendingExchange{command, boost::asio::ip::udp::endpoint(),
                           [](int, const ExchangeCommandPtr&) {},
                           std::chrono::steady_clock::now(), origin};
}

// Adds the request tagged id under id; the tag of the entry that left to make room, 0
// for none, -1 when the request was refused.
long add(PendingExchangeTable& table, std::uint32_t id, RequestOrigin origin)
{
    boost::optional<PendingExchange> left;
    if (!table.add(id, request(id, origin), left))
        return -1;
    return left ? static_cast<long>(left->command->sessionid()) : 0;
}

const RequestOrigin OWN = RequestOrigin::own;
const RequestOrigin PORT = RequestOrigin::management;

} // namespace

TEST(PendingExchangeTable, ThePortHoldsItsShareAndNeverDisplacesTheDaemonsOwn)
{
    PendingExchangeTable table;
    const std::uint32_t share = PendingExchangeTable::MANAGEMENT_LIMIT;
    std::uint32_t id = 1;
    for (; id <= share; ++id)
        ASSERT_EQ(add(table, id, PORT), 0);
    EXPECT_EQ(add(table, id, PORT), -1) << "beyond the port's share";
    EXPECT_EQ(table.management_count(), share);
    while (!table.full())
        ASSERT_EQ(add(table, id++, OWN), 0);

    // A full table: one of the daemon's own makes room by the oldest of the port's.
    EXPECT_EQ(add(table, id++, OWN), 1);
    EXPECT_EQ(table.management_count(), share - 1);
    // One of the port's, within its share, takes the place of the port's oldest.
    EXPECT_EQ(add(table, id++, PORT), 2);
    EXPECT_EQ(table.management_count(), share - 1);
    EXPECT_EQ(add(table, id, OWN), 3);
    ++id;

    // Once the port holds nothing, its requests find no room, and the daemon's own take
    // the place of the oldest of their own.
    while (table.management_count() > 0)
        ASSERT_GT(add(table, id++, OWN), 0);
    EXPECT_EQ(table.size(), PendingExchangeTable::LIMIT);
    EXPECT_EQ(add(table, id++, PORT), -1);
    EXPECT_EQ(table.size(), PendingExchangeTable::LIMIT);
    EXPECT_EQ(add(table, id++, OWN), static_cast<long>(share + 1));
}

TEST(PendingExchangeTable, RemovalsKeepThePortsCountAndAPendingIdIsNeverReplaced)
{
    PendingExchangeTable table;
    ASSERT_EQ(add(table, 7, PORT), 0);
    ASSERT_EQ(add(table, 8, OWN), 0);
    EXPECT_EQ(add(table, 7, OWN), -1) << "an exchangeid that is pending";
    EXPECT_EQ(table.find(7).origin, PORT);
    EXPECT_EQ(table.management_count(), 1u);
    EXPECT_TRUE(table.erase(7));
    EXPECT_FALSE(table.erase(7));
    EXPECT_EQ(table.management_count(), 0u);
    EXPECT_FALSE(table.find(7).completion);
    ASSERT_EQ(add(table, 9, PORT), 0);
    table.clear();
    EXPECT_EQ(table.management_count(), 0u);
    EXPECT_TRUE(table.empty());
}

TEST(PendingExchangeTable, AMillionRequestsOfBothOriginsLeaveAtMostTheLimitPending)
{
    PendingExchangeTable table;
    std::size_t most = 0;
    for (std::uint32_t n = 1; n <= 1000000; ++n) {
        add(table, n * 2654435761u, n % 3 ? OWN : PORT);
        most = std::max(most, table.size());
        ASSERT_LE(table.management_count(), PendingExchangeTable::MANAGEMENT_LIMIT);
    }
    EXPECT_EQ(most, PendingExchangeTable::LIMIT);
}
