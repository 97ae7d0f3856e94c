// The copies of recent commands: a copy gets its first's answer and is never carried out
// again, whatever its channel, also after its first was decided; another command under the
// same exchangeid is a command of its own; the memory is bounded without letting other
// ports push a listed item's port out.
#include "sender/RecentCommands.hpp"

#include <gtest/gtest.h>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

const RecentCommands::Clock::time_point T0 = RecentCommands::Clock::now();

ExchangeCommand command(std::uint32_t exchangeid, const std::string& data, std::uint32_t channel = 0,
                        int action = ACTION_UPSERVICE_REGHOST)
{
    ExchangeCommand made;
    made.set_action(action);
    made.set_exchangeid(exchangeid);
    made.set_channel(channel);
    made.set_data(data);
    return made;
}

udp::endpoint from(unsigned short port, const char* address = "127.0.0.1")
{
    return udp::endpoint(make_address(address), port);
}

} // namespace

TEST(RecentCommands, ACopyWaitsForItsFirstsAnswerOrGetsItAgain)
{
    RecentCommands recent;
    int result = -1;
    EXPECT_EQ(recent.offer(from(4000), command(7, "x"), true, T0, result), RecentCommands::FIRST);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true, T0, result),
              RecentCommands::WAITING_COPY);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0, result),
              RecentCommands::WAITING_COPY);
    EXPECT_EQ(recent.answered(from(4000), command(7, "x"), true, 46), 2u)
        << "both copies get the answer";
    // A copy that comes after its first was taken out and answered.
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 3), true, T0, result),
              RecentCommands::ANSWERED_COPY);
    EXPECT_EQ(result, 46);

    EXPECT_EQ(recent.offer(from(4000), command(8, "y", 0, ACTION_UPSERVICE_STOPGUARD), true, T0,
                           result),
              RecentCommands::FIRST);
    recent.answered(from(4000), command(8, "y", 0, ACTION_UPSERVICE_STOPGUARD), false, 0);
    EXPECT_EQ(recent.offer(from(4000), command(8, "y", 1, ACTION_UPSERVICE_STOPGUARD), true, T0,
                           result),
              RecentCommands::SILENT_COPY);
}

TEST(RecentCommands, OnlyTheSameSenderActionExchangeidAndDataMakeACopyAndOnlyFor25Seconds)
{
    RecentCommands recent;
    int result = 0;
    ASSERT_EQ(recent.offer(from(4000), command(7, "x"), true, T0, result), RecentCommands::FIRST);
    struct Case {
        const char* name;
        udp::endpoint sender;
        ExchangeCommand command;
    };
    const Case others[] = {
        {"another address", from(4000, "127.0.0.2"), command(7, "x", 1)},
        {"another port", from(4001), command(7, "x", 1)},
        {"another exchangeid", from(4000), command(8, "x", 1)},
        {"other data", from(4000), command(7, "z", 1)},
        {"another action", from(4000), command(7, "x", 1, ACTION_UPSERVICE_REMOVESOFT)},
    };
    for (const Case& other : others)
        EXPECT_EQ(recent.offer(other.sender, other.command, true, T0, result),
                  RecentCommands::FIRST)
            << other.name;
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true,
                           T0 + RecentCommands::MEMORY - std::chrono::milliseconds(1), result),
              RecentCommands::WAITING_COPY);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0 + RecentCommands::MEMORY,
                           result),
              RecentCommands::FIRST)
        << "forgotten";
}

TEST(RecentCommands, OtherPortsFillTheirShareWithoutPushingAListedPortOut)
{
    RecentCommands recent;
    int result = 0;
    std::uint32_t exchangeid = 0;
    for (std::size_t n = 0; n < RecentCommands::UNLISTED_LIMIT; ++n)
        recent.offer(from(static_cast<unsigned short>(10000 + n / RecentCommands::PER_PORT)),
                     command(++exchangeid, "x"), false, T0, result);
    ASSERT_EQ(recent.offer(from(4000), command(1, "mine"), true, T0, result),
              RecentCommands::FIRST);
    EXPECT_EQ(recent.offer(from(4000), command(1, "mine", 1), true, T0, result),
              RecentCommands::WAITING_COPY)
        << "the listed port's command is remembered";
    ASSERT_EQ(recent.offer(from(9000), command(1, "theirs"), false, T0, result),
              RecentCommands::FIRST);
    EXPECT_EQ(recent.offer(from(9000), command(1, "theirs", 1), false, T0, result),
              RecentCommands::FIRST)
        << "no room for another port's";
}

TEST(RecentCommands, ARefusalIsNeverRememberedAndTheCopiesThatWaitedBecomeANewFirst)
{
    RecentCommands recent;
    int result = 0;
    // Refused with no copy waiting: forgotten, so that the next copy is looked at afresh.
    ASSERT_EQ(recent.offer(from(4000), command(7, "x"), true, T0, result), RecentCommands::FIRST);
    EXPECT_EQ(recent.refused(from(4000), command(7, "x"), T0), 0u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true, T0, result), RecentCommands::FIRST);

    // Refused while two copies waited: they are one new first, remembered from the refusal on.
    ASSERT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0, result),
              RecentCommands::WAITING_COPY);
    ASSERT_EQ(recent.offer(from(4000), command(7, "x", 3), true, T0, result),
              RecentCommands::WAITING_COPY);
    const RecentCommands::Clock::time_point refused_at = T0 + std::chrono::seconds(20);
    EXPECT_EQ(recent.refused(from(4000), command(7, "x"), refused_at), 2u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 4), true,
                           refused_at + RecentCommands::MEMORY - std::chrono::milliseconds(1),
                           result),
              RecentCommands::WAITING_COPY)
        << "a copy of the new first, 25 s after the refusal but not after the command";
    EXPECT_EQ(recent.answered(from(4000), command(7, "x"), true, 0), 1u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 5), true,
                           refused_at + RecentCommands::MEMORY - std::chrono::milliseconds(1),
                           result),
              RecentCommands::ANSWERED_COPY);
    EXPECT_EQ(result, 0);
}
