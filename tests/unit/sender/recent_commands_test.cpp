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

// The tests reach later moments by adding to this one instant, so the memory's 25 seconds pass by
// arithmetic and nothing sleeps.
const RecentCommands::Clock::time_point T0 = RecentCommands::Clock::now();

// The channel stands before the action, so a call that changes only the action must spell out the
// channel too. Tests raise the channel to mark a copy, since it is the one field a copy may differ
// in.
ExchangeCommand command(std::uint32_t exchangeid, const std::string& data,
                        std::uint32_t channel = 0, int action = ACTION_UPSERVICE_REGHOST)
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

// The recent commands, with the result and the ticket of the last offer.
struct Recent {
    // Each call hands over the same result and ticket, so a test that needs a first's ticket after
    // further offers has to save it beforehand.
    RecentCommands::Kind offer(const udp::endpoint& sender, const ExchangeCommand& command,
                               bool listed, RecentCommands::Clock::time_point now)
    {
        return commands.offer(sender, command, listed, now, result, ticket);
    }

    RecentCommands commands;
    // No test answers with -1, so a later 46 or 0 here shows that offer() wrote the remembered
    // answer.
    int result = -1;
    RecentCommands::Ticket ticket = 0;
};

} // namespace

TEST(RecentCommands, ACopyWaitsForItsFirstsAnswerOrGetsItAgain)
{
    Recent recent;
    EXPECT_EQ(recent.offer(from(4000), command(7, "x"), true, T0), RecentCommands::FIRST);
    const RecentCommands::Ticket first = recent.ticket;
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true, T0), RecentCommands::WAITING_COPY);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0), RecentCommands::WAITING_COPY);
    // The command passed here has channel 0 while the copies came on 1 and 2: the entry is found
    // without regard to the channel, and the count is of the waiting copies, not of the first.
    EXPECT_EQ(recent.commands.answered(from(4000), command(7, "x"), first, true, 46), 2u)
        << "both copies get the answer";
    // A copy that comes after its first was taken out and answered.
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 3), true, T0),
              RecentCommands::ANSWERED_COPY);
    EXPECT_EQ(recent.result, 46);

    EXPECT_EQ(recent.offer(from(4000), command(8, "y", 0, ACTION_UPSERVICE_STOPGUARD), true, T0),
              RecentCommands::FIRST);
    // With false in place of true the first counts as decided without an answer. Its later copy is
    // then SILENT_COPY, still recognised as a copy but with no result to send.
    recent.commands.answered(from(4000), command(8, "y", 0, ACTION_UPSERVICE_STOPGUARD),
                             recent.ticket, false, 0);
    EXPECT_EQ(recent.offer(from(4000), command(8, "y", 1, ACTION_UPSERVICE_STOPGUARD), true, T0),
              RecentCommands::SILENT_COPY);
}

TEST(RecentCommands, OnlyTheSameSenderActionExchangeidAndDataMakeACopyAndOnlyFor25Seconds)
{
    Recent recent;
    ASSERT_EQ(recent.offer(from(4000), command(7, "x"), true, T0), RecentCommands::FIRST);
    struct Case {
        const char* name;
        udp::endpoint sender;
        ExchangeCommand command;
    };
    // Each row changes one part of what identifies the remembered command. All use channel 1, as a
    // real copy might, so only the changed part can make them a first. The rows also differ from
    // one another, so none becomes a copy of an earlier row.
    const Case others[] = {
        {"another address", from(4000, "127.0.0.2"), command(7, "x", 1)},
        {"another port", from(4001), command(7, "x", 1)},
        {"another exchangeid", from(4000), command(8, "x", 1)},
        {"other data", from(4000), command(7, "z", 1)},
        {"another action", from(4000), command(7, "x", 1, ACTION_UPSERVICE_REMOVESOFT)},
    };
    for (const Case& other : others)
        EXPECT_EQ(recent.offer(other.sender, other.command, true, T0), RecentCommands::FIRST)
            << other.name;
    // The memory ends exactly at MEMORY: 24.999 s after the first a copy is still known, at 25 s
    // it is not. The copy offered at 24.999 s does not prolong the memory, or the next offer would
    // be a copy as well.
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true,
                           T0 + RecentCommands::MEMORY - std::chrono::milliseconds(1)),
              RecentCommands::WAITING_COPY);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0 + RecentCommands::MEMORY),
              RecentCommands::FIRST)
        << "forgotten";
}

TEST(RecentCommands, OtherPortsFillTheirShareWithoutPushingAListedPortOut)
{
    Recent recent;
    std::uint32_t exchangeid = 0;
    // The division moves to the next port after every PER_PORT commands (10000, then 10001 and so
    // on), so the share over all ports fills up without one port going past PER_PORT. A new
    // exchangeid each time keeps the commands from being copies of each other.
    for (std::size_t n = 0; n < RecentCommands::UNLISTED_LIMIT; ++n)
        recent.offer(from(static_cast<unsigned short>(10000 + n / RecentCommands::PER_PORT)),
                     command(++exchangeid, "x"), false, T0);
    ASSERT_EQ(recent.offer(from(4000), command(1, "mine"), true, T0), RecentCommands::FIRST);
    EXPECT_EQ(recent.offer(from(4000), command(1, "mine", 1), true, T0),
              RecentCommands::WAITING_COPY)
        << "the listed port's command is remembered";
    // With the share full, an unlisted command is still reported as FIRST but leaves no entry, so
    // its copy is a FIRST too. Port 9000 lies outside the ports filled above.
    ASSERT_EQ(recent.offer(from(9000), command(1, "theirs"), false, T0), RecentCommands::FIRST);
    EXPECT_EQ(recent.offer(from(9000), command(1, "theirs", 1), false, T0), RecentCommands::FIRST)
        << "no room for another port's";
}

TEST(RecentCommands, ARefusalIsNeverRememberedAndTheCopiesThatWaitedBecomeANewFirst)
{
    Recent recent;
    // Refused with no copy waiting: forgotten, so that the next copy is looked at afresh.
    ASSERT_EQ(recent.offer(from(4000), command(7, "x"), true, T0), RecentCommands::FIRST);
    // Not const, because refused() changes the ticket it is given: to 0 when no copy waited, or to
    // the new first's ticket when some did.
    RecentCommands::Ticket refused = recent.ticket;
    EXPECT_EQ(recent.commands.refused(from(4000), command(7, "x"), refused, T0), 0u);
    EXPECT_EQ(refused, 0u);
    // Offered at the same T0, so it is the refusal and not the passing of time that cleared the
    // entry.
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 1), true, T0), RecentCommands::FIRST);
    RecentCommands::Ticket first = recent.ticket;

    // Refused while two copies waited: they are one new first, remembered from the refusal on.
    ASSERT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0), RecentCommands::WAITING_COPY);
    ASSERT_EQ(recent.offer(from(4000), command(7, "x", 3), true, T0), RecentCommands::WAITING_COPY);
    // Inside the 25 seconds of the command itself, so the two possible ends lie apart: T0 + 25 s
    // if counted from the command, T0 + 45 s if counted from the refusal.
    const RecentCommands::Clock::time_point refused_at = T0 + std::chrono::seconds(20);
    // A second variable, so that first keeps the old ticket for the comparison and for the late
    // answer below.
    RecentCommands::Ticket again = first;
    EXPECT_EQ(recent.commands.refused(from(4000), command(7, "x"), again, refused_at), 2u);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, first);
    // This is T0 + 44.999 s, which only a memory restarted at the refusal still covers.
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 4), true,
                           refused_at + RecentCommands::MEMORY - std::chrono::milliseconds(1)),
              RecentCommands::WAITING_COPY)
        << "a copy of the new first, 25 s after the refusal but not after the command";
    EXPECT_EQ(recent.commands.answered(from(4000), command(7, "x"), first, true, 46), 0u)
        << "the refused first's answer is not the new first's";
    // One and not three: the two copies that waited at the refusal became the new first, and only
    // the copy on channel 4 has come since. That it still waits also shows that the answer under
    // the old ticket decided nothing.
    EXPECT_EQ(recent.commands.answered(from(4000), command(7, "x"), again, true, 0), 1u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 5), true,
                           refused_at + RecentCommands::MEMORY - std::chrono::milliseconds(1)),
              RecentCommands::ANSWERED_COPY);
    EXPECT_EQ(recent.result, 0);
}

TEST(RecentCommands, TheAnswerOfARefusedFirstNeverEndsALaterFirstOfTheSameCommand)
{
    // A planted first is refused and forgotten; its answer (46) is sent only after the
    // sender's own copy came, a first of its own.
    Recent recent;
    ASSERT_EQ(recent.offer(from(4000), command(7, "x"), true, T0), RecentCommands::FIRST);
    RecentCommands::Ticket planted = recent.ticket;
    // Saved before refused() overwrites planted, because the late answer still carries the ticket
    // the planted first was given.
    const RecentCommands::Ticket planted_answer = planted;
    ASSERT_EQ(recent.commands.refused(from(4000), command(7, "x"), planted, T0), 0u);
    // Sender, action, exchangeid and data equal the planted command's, so from here on only the
    // ticket tells the two firsts apart.
    ASSERT_EQ(recent.offer(from(4000), command(7, "x", 1), true, T0), RecentCommands::FIRST);
    const RecentCommands::Ticket own = recent.ticket;
    EXPECT_EQ(recent.commands.answered(from(4000), command(7, "x"), planted_answer, true, 46), 0u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 2), true, T0), RecentCommands::WAITING_COPY)
        << "the own first still waits for its decision";
    // The old ticket is copied again, since refused() may change the variable it gets.
    RecentCommands::Ticket refused = planted_answer;
    EXPECT_EQ(recent.commands.refused(from(4000), command(7, "x"), refused, T0), 0u)
        << "nor does a second refusal of the planted first reach it";
    // The count of 1 is the copy on channel 2, which neither the late answer nor the second
    // refusal took away.
    EXPECT_EQ(recent.commands.answered(from(4000), command(7, "x"), own, true, 0), 1u);
    EXPECT_EQ(recent.offer(from(4000), command(7, "x", 3), true, T0),
              RecentCommands::ANSWERED_COPY);
    EXPECT_EQ(recent.result, 0);
}
