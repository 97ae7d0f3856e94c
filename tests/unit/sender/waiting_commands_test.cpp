// The commands that wait for a walk: the bounds per program and per port, the re-send that
// is dropped, the order of one sender's commands and the oldest taken out.
#include "sender/WaitingCommands.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

const WaitingCommand::Clock::time_point T0 = WaitingCommand::Clock::now();

WaitingCommandPtr command(const std::string& program, const char* address, unsigned short port,
                          std::uint32_t exchangeid, bool needs_walk = true, int at = 0)
{
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = boost::make_shared<ExchangeCommand>();
    waiting->command->set_action(ACTION_UPSERVICE_REGHOST);
    waiting->command->set_exchangeid(exchangeid);
    waiting->sender = udp::endpoint(make_address(address), port);
    waiting->program = program;
    waiting->needs_walk = needs_walk;
    waiting->arrived = T0 + std::chrono::milliseconds(at);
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

TEST(WaitingCommands, OneSenderWaitsPerProgramFourCommandsPerPortAndAResendIsDropped)
{
    WaitingCommands waiting;
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.1", 4000, 1)), WaitingCommands::ADMITTED);
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.1", 4000, 1)), WaitingCommands::RESENT);
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.2", 4000, 1)), WaitingCommands::PROGRAM_BUSY)
        << "another sender address is another sender";
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.1", 5000, 7)), WaitingCommands::PROGRAM_BUSY);
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.1", 4000, 2)), WaitingCommands::ADMITTED)
        << "the sender's next command for its program waits in turn";
    std::uint32_t exchangeid = 2;
    for (const char* program : {"/b", "/c"})
        EXPECT_EQ(waiting.add(command(program, "127.0.0.1", 4000, ++exchangeid)),
                  WaitingCommands::ADMITTED)
            << program;
    EXPECT_EQ(waiting.add(command("/e", "127.0.0.3", 4000, 9)), WaitingCommands::PORT_BUSY)
        << "whatever the address: the port is one sender's";
    EXPECT_EQ(waiting.add(command("/e", "127.0.0.1", 4001, 9)), WaitingCommands::ADMITTED);
}

TEST(WaitingCommands, AWalkServesWhatWaitedBeforeItAndOneSendersCommandsKeepTheirOrder)
{
    WaitingCommands waiting;
    waiting.add(command("/a", "127.0.0.1", 4000, 1));
    waiting.add(command("/b", "127.0.0.1", 4001, 2));
    EXPECT_TRUE(waiting.awaits_walk());
    EXPECT_EQ(programs(waiting.begin_walk(1)), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_FALSE(waiting.awaits_walk());
    // Meanwhile: the first sender's next command, one that needs no walk, and another's.
    waiting.add(command("/c", "127.0.0.1", 4000, 3));
    waiting.add(command("/d", "127.0.0.1", 4000, 4, false));
    waiting.add(command("/e", "127.0.0.1", 4002, 5, false));
    EXPECT_TRUE(waiting.awaits_walk());
    EXPECT_TRUE(waiting.take_ready(0).size() == 1) << "only the one of another sender";

    EXPECT_EQ(programs(waiting.take_ready(1)), (std::vector<std::string>{"/a", "/b"}))
        << "/c came after the walk began, and /d waits behind it";
    EXPECT_TRUE(waiting.holds_sender(udp::endpoint(make_address("127.0.0.1"), 4000)));
    EXPECT_EQ(programs(waiting.begin_walk(2)), (std::vector<std::string>{"/c"}));
    EXPECT_EQ(programs(waiting.take_ready(2)), (std::vector<std::string>{"/c", "/d"}));
    EXPECT_TRUE(waiting.empty());
}

TEST(WaitingCommands, TheOldestAreTakenOutByTheirArrival)
{
    WaitingCommands waiting;
    waiting.add(command("/a", "127.0.0.1", 4000, 1, true, 0));
    waiting.add(command("/b", "127.0.0.1", 4001, 2, true, 10));
    waiting.add(command("/c", "127.0.0.1", 4002, 3, true, 20));
    EXPECT_EQ(waiting.oldest_arrival(), T0);
    EXPECT_EQ(programs(waiting.take_arrived_by(T0 + std::chrono::milliseconds(10))),
              (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(waiting.oldest_arrival(), T0 + std::chrono::milliseconds(20));
    EXPECT_EQ(waiting.add(command("/a", "127.0.0.1", 4000, 1)), WaitingCommands::ADMITTED)
        << "no longer a re-send of one that waits";
}
