// The commands that wait: the bounds per port and over all, the order of one sender's
// commands, the lookups they want and the oldest.
#include "sender/WaitingCommands.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// Fixed base for the arrival times: the tests hand in offsets from it rather than sleep, so times
// can be compared for equality.
const WaitingCommand::Clock::time_point T0 = WaitingCommand::Clock::now();

WaitingCommandPtr command(const std::string& program, const char* address, unsigned short port,
                          int at = 0, bool listed = false)
{
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = boost::make_shared<ExchangeCommand>();
    waiting->command->set_action(ACTION_UPSERVICE_REGHOST);
    waiting->sender = udp::endpoint(make_address(address), port);
    waiting->program = program;
    waiting->listed = listed;
    waiting->arrived = T0 + std::chrono::milliseconds(at);
    // Due for a lookup as soon as it arrives, which is why lookup_wanted() is expected to return
    // arrival times below, such as T0 + 20 ms.
    waiting->lookup_after = waiting->arrived;
    return waiting;
}

// Read and waiting for a walk.
WaitingCommandPtr walking(const WaitingCommandPtr& waiting)
{
    // Changes the shared object, so a command that was already added moves on inside the
    // collection as well.
    waiting->prepared = true;
    waiting->awaits_lookup = false;
    return waiting;
}

std::vector<std::string> programs(const std::vector<WaitingCommandPtr>& commands)
{
    std::vector<std::string> names;
    for (const WaitingCommandPtr& waiting : commands)
        names.push_back(waiting->program);
    return names;
}

} // namespace

TEST(WaitingCommands, FourCommandsOfAPortWaitForAWalkWhateverTheirAddressOrProgram)
{
    WaitingCommands waiting;
    const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"};
    for (const char* address : addresses) {
        const WaitingCommandPtr next = command("/a", address, 4000);
        ASSERT_EQ(waiting.add(next), WaitingCommands::ADMITTED);
        // Asked before walking() marks this command, so the fourth round finds three others
        // waiting for a walk and still has room.
        EXPECT_TRUE(waiting.may_wait_for_walk(*next)) << address;
        walking(next);
    }
    // Four now wait for a walk, so this one gets in but may not join them; its address and program
    // are new, which leaves the port as the thing counted.
    const WaitingCommandPtr fifth = command("/b", "127.0.0.4", 4000);
    ASSERT_EQ(waiting.add(fifth), WaitingCommands::ADMITTED) << "it may wait for its lookup";
    EXPECT_FALSE(waiting.may_wait_for_walk(*fifth));
    const WaitingCommandPtr other_port = command("/a", "127.0.0.1", 4001);
    waiting.add(other_port);
    EXPECT_TRUE(waiting.may_wait_for_walk(*other_port)) << "another program's port";
    // Neither the fifth nor the command of port 4001 went through walking(); the latter is also
    // /a, so a fifth /a here would betray it.
    EXPECT_EQ(programs(waiting.begin_walk(1)), (std::vector<std::string>{"/a", "/a", "/a", "/a"}));
}

TEST(WaitingCommands, TheBoundOverAllIsOnlyForPortsThatAreNotAListedItems)
{
    WaitingCommands waiting;
    // Each command has a port of its own, so the bound per port cannot be what refuses the next
    // one.
    for (std::size_t n = 0; n < WaitingCommands::UNLISTED_LIMIT; ++n)
        ASSERT_EQ(waiting.add(command("/x", "127.0.0.2", static_cast<unsigned short>(10000 + n))),
                  WaitingCommands::ADMITTED);
    EXPECT_EQ(waiting.add(command("/x", "127.0.0.2", 9000)), WaitingCommands::ALL_BUSY);
    EXPECT_EQ(waiting.add(command("/p", "127.0.0.1", 4000, 0, true)), WaitingCommands::ADMITTED);
    // Counts from 1 because the command just added is the first of the port's LOOKUP_PER_PORT.
    for (std::size_t n = 1; n < WaitingCommands::LOOKUP_PER_PORT; ++n)
        ASSERT_EQ(waiting.add(command("/p", "127.0.0.1", 4000, 0, true)),
                  WaitingCommands::ADMITTED);
    EXPECT_EQ(waiting.add(command("/p", "127.0.0.1", 4000, 0, true)), WaitingCommands::PORT_BUSY);

    // Decided and taken out, one of them leaves room.
    const WaitingCommandPtr unlisted = waiting.arrived_by(T0).back();
    // The place to be freed must be one that counts under the bound over all, hence an unlisted
    // command.
    ASSERT_FALSE(unlisted->listed);
    unlisted->decided = true;
    waiting.remove_decided(unlisted->sender.port());
    EXPECT_EQ(waiting.add(command("/x", "127.0.0.2", 9000)), WaitingCommands::ADMITTED);
}

TEST(WaitingCommands, OneSendersLaterCommandsWaitBehindItsFirstAndWantNoLookupMeanwhile)
{
    WaitingCommands waiting;
    const WaitingCommandPtr first = walking(command("/a", "127.0.0.1", 4000, 0));
    const WaitingCommandPtr second = command("/v", "127.0.0.1", 4000, 10);
    const WaitingCommandPtr beside = command("/w", "127.0.0.2", 4000, 20);
    waiting.add(first);
    waiting.add(second);
    waiting.add(beside);
    EXPECT_FALSE(waiting.behind(*first));
    EXPECT_TRUE(waiting.behind(*second));
    EXPECT_FALSE(waiting.behind(*beside)) << "another address is another sender";
    // Starts as true so that the check for false shows the call has written it.
    bool listed = true;
    // The command due at 10 ms is behind the first, so the answer is the one due at 20 ms.
    EXPECT_EQ(waiting.lookup_wanted(4000, listed), T0 + std::chrono::milliseconds(20))
        << "for the other sender's";
    EXPECT_FALSE(listed);
    // Being behind another does not keep a command out of this list: /v is in it, while /w arrives
    // after 15 ms and /a is already prepared.
    EXPECT_EQ(programs(waiting.awaiting_lookup(4000, T0 + std::chrono::milliseconds(15))),
              (std::vector<std::string>{"/v"}));
    beside->decided = true;
    waiting.remove_decided(4000);
    EXPECT_FALSE(waiting.lookup_wanted(4000, listed)) << "the second waits for the first";
    // The mark alone ends the waiting behind it, before remove_decided() is called.
    first->decided = true;
    EXPECT_EQ(waiting.lookup_wanted(4000, listed), T0 + std::chrono::milliseconds(10));
}

TEST(WaitingCommands, TheOldestAreFoundByTheirArrival)
{
    WaitingCommands waiting;
    waiting.add(command("/a", "127.0.0.1", 4000, 0));
    waiting.add(command("/b", "127.0.0.1", 4001, 10));
    waiting.add(command("/c", "127.0.0.1", 4002, 20));
    EXPECT_EQ(waiting.oldest_arrival(), T0);
    // The limit is inclusive: /b arrived at exactly 10 ms and is returned.
    const std::vector<WaitingCommandPtr> old = waiting.arrived_by(T0 + std::chrono::milliseconds(10));
    EXPECT_EQ(programs(old), (std::vector<std::string>{"/a", "/b"}));
    for (const WaitingCommandPtr& waited : old) {
        waited->decided = true;
        waiting.remove_decided(waited->sender.port());
    }
    EXPECT_EQ(waiting.oldest_arrival(), T0 + std::chrono::milliseconds(20));
}
