// The order of the lookups and their budget of time: the listed items' ports first, the
// others in turns, one wait a port, and lookups within a share of the time.
#include "sender/LookupQueue.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orvantis::update;
using std::chrono::milliseconds;

namespace {

std::vector<unsigned short> take_all(LookupQueue& queue)
{
    std::vector<unsigned short> ports;
    while (!queue.empty())
        ports.push_back(queue.take());
    return ports;
}

} // namespace

TEST(LookupQueue, ListedPortsComeFirstAndThePortsOfOneKindTakeTurns)
{
    LookupQueue queue(1.0, milliseconds(50));
    queue.add(4000, false);
    queue.add(4001, false);
    queue.add(4000, false); // waits once
    queue.add(5000, true);
    EXPECT_TRUE(queue.holds(4000));
    EXPECT_EQ(queue.take(), 5000);
    EXPECT_EQ(queue.take(), 4000);
    EXPECT_FALSE(queue.holds(4000));
    queue.add(4000, false); // asked again once its lookup began: behind the others
    queue.add(5001, true);
    EXPECT_EQ(take_all(queue), (std::vector<unsigned short>{5001, 4001, 4000}));
}

TEST(LookupQueue, TheBudgetIsOfTimeNotOfLookups)
{
    // A quarter of the time, with 10 ms saved up.
    LookupQueue queue(0.25, milliseconds(10));
    const LookupQueue::Clock::time_point t = LookupQueue::Clock::now() + milliseconds(100);
    // Many cheap lookups fit at once.
    LookupQueue::Clock::time_point at = t;
    for (int n = 0; n < 50; ++n) {
        ASSERT_EQ(queue.ready_at(at), at) << n;
        queue.charge(at, at + std::chrono::microseconds(100));
        at += std::chrono::microseconds(100);
    }
    // One that took 40 ms overspends: the next waits until a quarter of the time has paid it.
    queue.charge(at, at + milliseconds(40));
    at += milliseconds(40);
    const LookupQueue::Clock::time_point ready = queue.ready_at(at);
    EXPECT_GT(ready, at + milliseconds(80));
    EXPECT_LT(ready, at + milliseconds(130));
    EXPECT_EQ(queue.ready_at(at + milliseconds(130)), at + milliseconds(130));
}
