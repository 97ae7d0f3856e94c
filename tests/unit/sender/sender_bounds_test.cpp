// What senders' commands add to, each after a million additions from many ports and
// addresses: every part stays within its bound whatever the rate, an entry and what refers to
// it go together, and once the memory's time has passed nothing is left, while a listed
// program's copy is answered from memory all along.
#include "test_support.hpp"

#include "sender/LookupQueue.hpp"
#include "sender/ProgramRule.hpp"
#include "sender/RecentCommands.hpp"
#include "sender/SenderCheck.hpp"
#include "sender/WaitingCommands.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::udp;

namespace {

const std::size_t ADDITIONS = 1000000;
// The additions between two looks at what a structure holds.
const std::size_t SAMPLE = 1000;
const uid_t ROOT = 0;
const uid_t NOBODY = 65534;
const RecentCommands::Clock::time_point T0 = RecentCommands::Clock::now();

// The n-th of many senders: ports from 1024 up, on addresses all over 127/8.
udp::endpoint sender(std::size_t n)
{
    const unsigned long address = 0x7f000001UL + (n * 2654435761UL) % 0xffffffUL;
    return udp::endpoint(boost::asio::ip::address_v4(static_cast<std::uint32_t>(address)),
                         static_cast<unsigned short>(1024 + n % 64000));
}

ExchangeCommand command(std::size_t n, int action = ACTION_UPSERVICE_STOPGUARD)
{
    ExchangeCommand made;
    made.set_action(action);
    made.set_exchangeid(static_cast<std::uint32_t>(n + 1));
    made.set_data("/opt/program/bin/program");
    return made;
}

// The n-th sender's command, from port when one is given, arrived at arrived.
WaitingCommandPtr waiting_command(std::size_t n, bool listed, unsigned short port = 0,
                                  WaitingCommand::Clock::time_point arrived = T0)
{
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = boost::make_shared<ExchangeCommand>(command(n));
    waiting->sender = sender(n);
    if (port != 0)
        waiting->sender.port(port);
    waiting->program = waiting->command->data();
    waiting->listed = listed;
    waiting->arrived = arrived;
    waiting->lookup_after = arrived;
    return waiting;
}

// Makes a million additions, add(n) the n-th, looking at held() after every SAMPLE of them;
// the most it held.
std::size_t most_held(const std::function<void(std::size_t)>& add,
                      const std::function<std::size_t()>& held)
{
    std::size_t most = 0;
    for (std::size_t n = 0; n < ADDITIONS; ++n) {
        add(n);
        if (n % SAMPLE == 0)
            most = std::max(most, held());
    }
    return std::max(most, held());
}

// The recent commands, offered a million commands of many ports; decide(recent, n, ticket)
// decides the n-th.
std::size_t recent_commands(
    bool listed,
    const std::function<void(RecentCommands&, std::size_t, RecentCommands::Ticket&)>& decide)
{
    RecentCommands recent;
    int result = 0;
    return most_held(
        [&](std::size_t n) {
            RecentCommands::Ticket ticket = 0;
            recent.offer(sender(n), command(n), listed, T0, result, ticket);
            decide(recent, n, ticket);
        },
        [&] { return recent.held(); });
}

void left_undecided(RecentCommands&, std::size_t, RecentCommands::Ticket&) {}

void refused_at_once(RecentCommands& recent, std::size_t n, RecentCommands::Ticket& ticket)
{
    recent.refused(sender(n), command(n), ticket, T0);
}

// Refused while a copy of it waited: checked again as a new first.
void refused_with_a_copy(RecentCommands& recent, std::size_t n, RecentCommands::Ticket& ticket)
{
    int result = 0;
    RecentCommands::Ticket none = 0;
    recent.offer(sender(n), command(n), false, T0, result, none);
    recent.refused(sender(n), command(n), ticket, T0);
}

// The commands of many ports, never decided: they wait until the bound over all refuses.
std::size_t waiting_of_many_ports()
{
    WaitingCommands waiting;
    return most_held([&](std::size_t n) { waiting.add(waiting_command(n, false)); },
                     [&] { return waiting.held(); });
}

// One listed port's commands from one sender, each read on its lookup but behind the
// sender's first, which waits for a walk.
std::size_t waiting_behind_a_walk()
{
    WaitingCommands waiting;
    const WaitingCommandPtr first = waiting_command(0, true, 4000);
    waiting.add(first);
    first->prepared = true;
    first->awaits_lookup = false;
    return most_held(
        [&](std::size_t n) {
            const WaitingCommandPtr later = waiting_command(0, true, 4000);
            later->command->set_exchangeid(static_cast<std::uint32_t>(n + 2));
            if (waiting.add(later) == WaitingCommands::ADMITTED) {
                later->prepared = true;
                later->needs_walk = false;
            }
        },
        [&] { return waiting.held(); });
}

// Lookups asked for many ports, each taken back once nobody waits for it.
std::size_t lookups_taken_back()
{
    LookupQueue queue(1.0, std::chrono::milliseconds(50));
    return most_held(
        [&](std::size_t n) {
            queue.add(sender(n).port(), n % 2 == 0);
            if (n >= 1000)
                queue.remove(sender(n - 1000).port());
        },
        [&] { return queue.held(); });
}

// Refusals of many ports, each port trusted and refused again, within one memory's time.
std::size_t refusals_trusted_and_refused_again()
{
    SenderCheck check(std::chrono::seconds(10));
    SenderCheck::Verdict stranger;
    stranger.stranger = NOBODY;
    SenderCheck::Verdict trusted;
    trusted.trusted = true;
    return most_held(
        [&](std::size_t n) {
            const SenderCheck::Clock::time_point now = T0 + std::chrono::microseconds(n);
            check.learn(sender(n).port(), stranger, now);
            check.learn(sender(n).port(), trusted, now);
            check.learn(sender(n).port(), stranger, now);
        },
        [&] { return check.held(); });
}

// The program rule, with a lookup that finds a socket of nobody on every port but the listed
// item's, whose socket is root's; a command of a trusted port needs no walk.
class FloodedRule {
public:
    explicit FloodedRule(std::chrono::milliseconds refusal_memory)
    {
        ProgramRule::Settings settings;
        settings.lookups.threaded = false;
        settings.lookups.share = 1.0;
        settings.refusal_memory = refusal_memory;
        settings.lookups.lookup = [](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                                     std::string&) {
            visit({boost::asio::ip::make_address("127.0.0.2"), port,
                   port == LISTED_PORT ? ROOT : NOBODY, port});
            return true;
        };
        rule = boost::make_shared<ProgramRule>(
            io_service, settings,
            [](WaitingCommand& command) {
                command.needs_walk = false;
                return std::string();
            },
            [this](const WaitingCommandPtr&, const std::string&) { ++decided; });
        rule->start(9139);
    }
    ~FloodedRule() { rule->stop(); }

    // Submits the n-th sender's command, from port when one is given, arriving now.
    void submit(std::size_t n, bool listed = false, unsigned short port = 0)
    {
        const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
        waiting->command = prototype;
        waiting->sender = sender(n);
        if (port != 0)
            waiting->sender.port(port);
        waiting->listed = listed;
        waiting->arrived = waiting->lookup_after = WaitingCommand::Clock::now();
        rule->submit(waiting);
    }

    static const unsigned short LISTED_PORT = 4000;

    boost::asio::io_service io_service;
    boost::shared_ptr<ProgramRule> rule;
    std::size_t decided = 0;
    // What every sender sends.
    const ExchangeCommandPtr prototype = boost::make_shared<ExchangeCommand>(command(0));
};

// Over the ports of as many refusals as are remembered, each refused again once its refusal
// is over, and from ever other addresses.
std::size_t rule_under_nobodys_sockets()
{
    FloodedRule flooded(std::chrono::seconds(1));
    return most_held(
        [&](std::size_t n) {
            flooded.submit(n, false,
                           static_cast<unsigned short>(1024 + n % SenderCheck::REFUSAL_LIMIT));
            if (n % SAMPLE == 0) {
                flooded.io_service.restart();
                flooded.io_service.poll();
            }
        },
        [&] { return flooded.rule->held(); });
}

// A structure, how it is given a million additions (the most it held meanwhile), and its bound.
struct Bound {
    const char* name;
    std::function<std::size_t()> most_held;
    std::size_t bound;
};

// Commands, ports, lookups asked for, the queue's parts, the refusals' parts.
const std::size_t RULE_BOUND = 2 * WaitingCommands::UNLISTED_LIMIT +
                               WaitingCommands::UNLISTED_LIMIT +
                               3 * WaitingCommands::UNLISTED_LIMIT + 2 * SenderCheck::REFUSAL_LIMIT;

const Bound BOUNDS[] = {
    {"RecentCommandsRefusedAtOnce", [] { return recent_commands(false, refused_at_once); }, 3},
    {"RecentCommandsLeftUndecided", [] { return recent_commands(false, left_undecided); },
     3 * RecentCommands::UNLISTED_LIMIT},
    {"RecentCommandsRefusedWhileACopyWaited",
     [] { return recent_commands(false, refused_with_a_copy); },
     3 * RecentCommands::UNLISTED_LIMIT},
    {"RecentCommandsOfListedPorts", [] { return recent_commands(true, left_undecided); },
     3 * RecentCommands::LISTED_LIMIT},
    {"WaitingCommandsOfManyPorts", waiting_of_many_ports, 2 * WaitingCommands::UNLISTED_LIMIT},
    {"WaitingCommandsOfOneSenderBehindItsFirstsWalk", waiting_behind_a_walk,
     WaitingCommands::LOOKUP_PER_PORT + 2},
    {"LookupsAskedForAndTakenBack", lookups_taken_back, 3 * 1001},
    {"RefusalsOfPortsTrustedAndRefusedAgain", refusals_trusted_and_refused_again,
     2 * SenderCheck::REFUSAL_LIMIT},
    {"TheProgramRuleUnderSocketsOfNobodyOnEveryPort", rule_under_nobodys_sockets, RULE_BOUND},
};

class StructureBound : public ::testing::TestWithParam<Bound> {};

} // namespace

TEST_P(StructureBound, HoldsNoMoreThanItsBoundAfterAMillionAdditionsFromManyPorts)
{
    EXPECT_LE(GetParam().most_held(), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(SenderBounds, StructureBound, ::testing::ValuesIn(BOUNDS),
                         [](const ::testing::TestParamInfo<Bound>& info) {
                             return std::string(info.param.name);
                         });

TEST(SenderBounds, After25SecondsNothingIsRememberedAndAListedCopyIsAnsweredThroughoutTheFlood)
{
    RecentCommands recent;
    const udp::endpoint program(boost::asio::ip::make_address("127.0.0.1"), 4000);
    const ExchangeCommand own = command(0, ACTION_UPSERVICE_REGHOST);
    int result = -1;
    RecentCommands::Ticket ticket = 0;
    ASSERT_EQ(recent.offer(program, own, true, T0, result, ticket), RecentCommands::FIRST);
    recent.answered(program, own, ticket, true, 0);
    const auto flood = RecentCommands::MEMORY - std::chrono::seconds(1);
    for (std::size_t n = 0; n < ADDITIONS; ++n) {
        const RecentCommands::Clock::time_point now = T0 + flood * n / ADDITIONS;
        recent.offer(sender(n), command(n), false, now, result, ticket);
        recent.refused(sender(n), command(n), ticket, now);
        if (n % SAMPLE == 0) {
            result = -1;
            ASSERT_EQ(recent.offer(program, own, true, now, result, ticket),
                      RecentCommands::ANSWERED_COPY)
                << n;
            ASSERT_EQ(result, 0);
        }
    }
    recent.forget(T0 + RecentCommands::MEMORY);
    EXPECT_EQ(recent.held(), 0u);
}

TEST(SenderBounds, TheProgramRuleForgetsEverySendersPortOnceItsRefusalIsOver)
{
    FloodedRule flooded(std::chrono::milliseconds(50));
    for (std::size_t n = 0; n < 10000; ++n)
        flooded.submit(n);
    ASSERT_TRUE(test_support::run_handlers_until(flooded.io_service,
                                                 [&] { return flooded.decided == 10000; }));
    EXPECT_GT(flooded.rule->held(), 0u) << "the refusals are remembered a moment";
    test_support::run_handlers_for(flooded.io_service, std::chrono::milliseconds(60));
    // A listed program's command, whose lookup trusts its port, looks at the memory again.
    flooded.submit(0, true, FloodedRule::LISTED_PORT);
    ASSERT_TRUE(test_support::run_handlers_until(flooded.io_service,
                                                 [&] { return flooded.decided == 10001; }));
    EXPECT_EQ(flooded.rule->held(), 0u);
}

TEST(SenderBounds, APortWhoseCommandsWereDecidedWithoutItsLookupLeavesNoLookupWaiting)
{
    ProgramRule::Settings settings;
    settings.lookups.threaded = false;
    settings.lookups.share = 1e-9; // after the first lookup, none fits
    settings.lookups.burst = std::chrono::nanoseconds(0);
    settings.wait_limit = std::chrono::milliseconds(50);
    settings.lookups.lookup = [](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                                 std::string&) {
        visit({boost::asio::ip::make_address("127.0.0.1"), port, ROOT, port});
        return true;
    };
    boost::asio::io_service io_service;
    std::size_t decided = 0;
    const boost::shared_ptr<ProgramRule> rule = boost::make_shared<ProgramRule>(
        io_service, settings,
        [](WaitingCommand& command) {
            command.needs_walk = false;
            return std::string();
        },
        [&](const WaitingCommandPtr&, const std::string&) { ++decided; });
    rule->start(9139);
    for (std::size_t n = 0; n < 100; ++n)
        rule->submit(waiting_command(n, false, 0, WaitingCommand::Clock::now()));
    ASSERT_TRUE(test_support::run_handlers_until(io_service, [&] { return decided == 100; }));
    EXPECT_EQ(rule->held(), 0u) << "refused as busy, they leave no lookup asked for";
    rule->stop();
}
