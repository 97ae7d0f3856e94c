// The program rule's waits, with lookups and a walk of its own that find what a test says:
// every command waits for a lookup of its port begun after it arrived, one walk serves every
// command that waited when it began, one sender's commands are decided in their order, what
// changed after the walk refuses, the bounds refuse as busy per port and never for another
// sender's commands, and a command that waits too long is refused as busy.
#include "DecidingWalk.hpp"
#include "WireTestUtil.hpp"
#include "test_support.hpp"

#include "sender/ProgramRule.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <thread>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// The rule puts a foreign owner's uid into its refusal as decimal text, so the "65534" that tests
// expect is NOBODY.
const uid_t ROOT = 0;
const uid_t NOBODY = 65534;

// Program and refusal of each command, in the order decided; an empty refusal means the command
// was taken.
typedef std::vector<std::pair<std::string, std::string>> Decisions;

// Drives a real ProgramRule on the test's own loop, with the socket table and the process walk
// replaced by the maps and sets below. A test changes settings first, then calls make_rule,
// submits commands and runs the loop. The maps are read at each lookup or walk, so they may also
// change in between.
class Rule : public ::testing::Test {
protected:
    Rule()
    {
        settings.lookups.threaded = false;
        settings.lookups.share = 1.0;
        settings.lookups.lookup = [this](unsigned short port,
                                         const UdpSocketOwner::RowVisitor& visit,
                                         std::string& error) {
            // Counted before the failure check, so a failed lookup counts too.
            ++lookups;
            looked_up.push_back(port);
            if (broken) {
                error = "socket diagnostics unavailable";
                return false;
            }
            // A visitor that returns false ends the listing early, which is still a successful
            // lookup.
            for (const UdpSocketRow& row : sockets[port])
                if (!visit(row))
                    break;
            return true;
        };
        settings.walk = [this](std::vector<ProcessWalk::Target> targets) {
            // One target stands for one waiting command, so the sum of walked over all walks is
            // the number of commands walked for.
            walked.push_back(targets.size());
            walked_programs.emplace_back();
            for (const ProcessWalk::Target& target : targets)
                walked_programs.back().push_back(target.program);
            // The targets are already fixed and recorded here, so a command submitted from the
            // hook has to wait for a later walk.
            if (when_walk_begins)
                when_walk_begins();
            // The factory returns a function that is called at once with the targets. steps is
            // read here, as the walk begins, not when the rule is made.
            return test_support::DecidingWalk::factory(
                steps,
                [this](const std::string& program, const std::vector<ino_t>&,
                       std::string& reason) {
                    // Runs before running is consulted, so it is also called for a program that
                    // will not be found.
                    if (when_found)
                        when_found(program);
                    // Set even for a program that is found; it becomes the refusal only when false
                    // is returned.
                    reason = "no process of the program";
                    return running.count(program) != 0;
                },
                [this](const std::string& program, std::string& reason) {
                    // The check of a program already found: an entry in changed turns the find
                    // into a refusal with that text, no entry means the process is as it was.
                    const auto found = changed.find(program);
                    if (found == changed.end())
                        return true;
                    reason = found->second;
                    return false;
                })(std::move(targets));
        };
    }
    // Kept out of the constructor so that a test can first change the settings the rule is built
    // from.
    void make_rule()
    {
        rule = boost::make_shared<ProgramRule>(
            io_service, settings,
            [this](WaitingCommand& command) {
                // Decides per program whether a walk is needed; the empty string returned next
                // raises no objection to the command.
                command.needs_walk = !no_walk.count(command.program);
                return std::string();
            },
            [this](const WaitingCommandPtr& command, const std::string& refusal) {
                // The exchange id is not kept, so two commands for one program are told apart only
                // by their place in decided.
                decided.emplace_back(command->program, refusal);
            });
        rule->start(9139);
    }
    // A command for program from address:port, the port's socket root's (inode port).
    WaitingCommandPtr command(const std::string& program, unsigned short port,
                              std::uint32_t exchangeid = 1, const char* address = "127.0.0.1",
                              bool listed = false)
    {
        if (sockets[port].empty())
            sockets[port] = {{make_address("127.0.0.1"), port, ROOT, port}};
        const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
        waiting->command = boost::make_shared<ExchangeCommand>();
        waiting->command->set_action(ACTION_UPSERVICE_REGHOST);
        waiting->command->set_exchangeid(exchangeid);
        waiting->sender = udp::endpoint(make_address(address), port);
        waiting->program = program;
        waiting->listed = listed;
        // Arrival is stamped here and not in submit, so a command built early would also count as
        // waiting early.
        waiting->arrived = WaitingCommand::Clock::now();
        return waiting;
    }
    template <class Done> bool run_until(Done done)
    {
        return test_support::run_handlers_until(io_service, done);
    }
    void run_for(std::chrono::milliseconds time) { test_support::run_handlers_for(io_service, time); }
    std::size_t count(const std::string& program, const std::string& refusal) const
    {
        return static_cast<std::size_t>(
            std::count(decided.begin(), decided.end(), std::make_pair(program, refusal)));
    }

    // Declared before rule because members are destroyed in reverse order: the fixture lets go of
    // the rule before the loop it was built on goes.
    boost::asio::io_service io_service;
    std::map<unsigned short, std::vector<UdpSocketRow>> sockets;
    int lookups = 0;
    std::vector<unsigned short> looked_up;
    bool broken = false;
    ProgramRule::Settings settings;
    // How long the walk lasts, in steps; tests use 1000000 for one that must not end in time.
    int steps = 3;
    // Programs the walk finds. /x and /e are left out on purpose, so a walk for them ends with no
    // process found.
    std::set<std::string> running = {"/a", "/b", "/c", "/d"};
    std::set<std::string> no_walk;
    std::map<std::string, std::string> changed;
    std::vector<std::size_t> walked;
    std::vector<std::vector<std::string>> walked_programs;
    std::function<void()> when_walk_begins;
    // Called as the walk finds a program's process, before it is decided.
    std::function<void(const std::string& program)> when_found;
    boost::shared_ptr<ProgramRule> rule;
    Decisions decided;
};

} // namespace

TEST_F(Rule, OneWalkServesEveryCommandThatWaitedWhenItBeganAndItsPortsAreLookedUpAgain)
{
    make_rule();
    rule->submit(command("/a", 4000));
    rule->submit(command("/b", 4001));
    rule->submit(command("/x", 4002));
    EXPECT_TRUE(decided.empty()) << "never from inside submit";
    // As the first walk begins, another command comes: the next walk's.
    when_walk_begins = [this] {
        when_walk_begins = nullptr;
        rule->submit(command("/c", 4003));
    };
    ASSERT_TRUE(run_until([&] { return decided.size() == 4; }));
    // Only a lower bound, as the first three commands may be spread over more than one walk; the
    // sum below is what has to be exact.
    ASSERT_GE(walked_programs.size(), 2u);
    const std::vector<std::string>& first = walked_programs.front();
    EXPECT_EQ(std::count(first.begin(), first.end(), "/c"), 0);
    EXPECT_EQ(std::accumulate(walked.begin(), walked.end(), std::size_t(0)), 4u)
        << "each command walked for once";
    EXPECT_EQ(count("/x", "no process of the program"), 1u);
    for (const char* program : {"/a", "/b", "/c"})
        EXPECT_EQ(count(program, ""), 1u) << program;
    // Ports 4000 to 4003 are looked up once each on arrival, which makes 4. /a, /b and /c are
    // found and looked up again, which makes 7; /x is not found and gets no second lookup.
    EXPECT_EQ(lookups, 7) << "each port on arrival, and that of each program found after its walk";
}

TEST_F(Rule, OneSendersCommandsAreDecidedInTheirOrderAndOneThatNeedsNoWalkOnItsLookup)
{
    no_walk = {"/lone", "/v", "/w"};
    make_rule();
    rule->submit(command("/lone", 5000));
    ASSERT_TRUE(run_until([&] { return decided.size() == 1; }));
    // /lone is run by itself first, to show that a command needing no walk starts none.
    EXPECT_EQ(walked.size(), 0u);
    rule->submit(command("/a", 4000, 1));
    rule->submit(command("/v", 4000, 2));
    rule->submit(command("/w", 4001, 3));
    ASSERT_TRUE(run_until([&] { return decided.size() == 4; }));
    EXPECT_EQ(decided, (Decisions{{"/lone", ""}, {"/w", ""}, {"/a", ""}, {"/v", ""}}))
        << "/v waits behind /a, of its sender; /w of another sender does not";
    // One walk with one target, /a: /v was held back for its order only and was not walked for.
    EXPECT_EQ(walked, (std::vector<std::size_t>{1}));
}

TEST_F(Rule, NoCommandWaitsOnAnotherSendersForItsProgramAndAPortsWalksAreBoundedAtFour)
{
    make_rule();
    // Another port's commands for /a wait together with the program's own.
    rule->submit(command("/a", 4000, 1, "127.0.0.2"));
    rule->submit(command("/a", 4001, 7, "127.0.0.1", true));
    rule->submit(command("/a", 4000, 2, "127.0.0.3"));
    std::uint32_t exchangeid = 2;
    // Port 4000 already has two commands for /a, so /b and /c bring it to four and /e is the
    // fifth. /e is not running either, but the bound refuses it before a walk could say so.
    for (const char* program : {"/b", "/c", "/e"})
        rule->submit(command(program, 4000, ++exchangeid));
    ASSERT_TRUE(run_until([&] { return decided.size() == 6; }));
    EXPECT_EQ(count("/a", ""), 3u) << "no command for /a is refused for the others";
    EXPECT_EQ(count("/e", "busy, 4 commands from the port wait"), 1u)
        << "whatever the address: the port is one sender's";
    // Four commands from port 4000 and one from 4001; the refused /e is in no walk.
    EXPECT_EQ(std::accumulate(walked.begin(), walked.end(), std::size_t(0)), 5u);
    EXPECT_LE(walked.size(), 2u) << "the listed port's first, then one for the others";
}

TEST_F(Rule, ThePortsThatAreNotAListedItemsFillTheBoundOverAllAndAListedPortStillWaits)
{
    settings.walk = test_support::DecidingWalk::factory(1000000, {}); // never ends in time
    make_rule();
    // Each command has a port of its own, 10000 to 11023, so the bound per port stays out of play
    // and only the one over all ports fills up.
    for (std::size_t n = 0; n < WaitingCommands::UNLISTED_LIMIT; ++n)
        rule->submit(command("/a", static_cast<unsigned short>(10000 + n)));
    rule->submit(command("/b", 4000));
    rule->submit(command("/a", 4001, 1, "127.0.0.1", true));
    // The loop has not run in this test, so a refusal for a full bound comes out of submit itself,
    // unlike a decision that needs a lookup.
    EXPECT_EQ(decided, (Decisions{{"/b", "busy, 1024 commands of other ports wait"}}))
        << "only the one of a port that no item lists";
    // A datagram's frames wait together for their port's lookup, up to its bound.
    for (std::size_t n = 0; n <= WaitingCommands::LOOKUP_PER_PORT; ++n)
        rule->submit(command("/v", 4002, static_cast<std::uint32_t>(n), "127.0.0.1", true));
    // The loop above submits 201 commands, one more than the bound, so exactly one refusal is
    // added.
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_EQ(decided.back(),
              std::make_pair(std::string("/v"),
                             std::string("busy, 200 commands from the port wait for its lookup")));
}

TEST_F(Rule, LookupsOfAListedItemsPortComeFirstAndTheOthersTakeTurns)
{
    // With no walks there are no second lookups, so looked_up holds just the order of the first
    // ones.
    no_walk = {"/a", "/b", "/c", "/p"};
    make_rule();
    rule->submit(command("/a", 4000, 1));
    rule->submit(command("/a", 4000, 2));
    rule->submit(command("/b", 4001, 3));
    rule->submit(command("/p", 5000, 4, "127.0.0.1", true));
    rule->submit(command("/c", 4002, 5));
    ASSERT_TRUE(run_until([&] { return decided.size() == 5; }));
    // 5000 was submitted fourth but is listed, so it goes first. The two commands of port 4000
    // share one lookup, and the rest follow in order of arrival.
    EXPECT_EQ(looked_up, (std::vector<unsigned short>{5000, 4000, 4001, 4002}))
        << "one lookup serves the port's commands that arrived before it began";
}

TEST_F(Rule, WhatChangedAfterTheWalkRefusesTheCommand)
{
    changed["/c"] = "the program's process has changed";
    make_rule();
    rule->submit(command("/a", 4000));
    rule->submit(command("/b", 4001));
    rule->submit(command("/c", 4002));
    // As the walk finds them: another user's socket comes on /a's port, /b's socket goes.
    when_found = [this](const std::string& program) {
        if (program == "/a")
            sockets[4000].push_back({make_address("127.0.0.2"), 4000, NOBODY, 9});
        // Same port and owner but inode 99 instead of 4001: a new socket in the old one's place
        // does not count as the program's.
        if (program == "/b")
            sockets[4001] = {{make_address("127.0.0.1"), 4001, ROOT, 99}};
    };
    ASSERT_TRUE(run_until([&] { return decided.size() == 3; }));
    EXPECT_EQ(decided, (Decisions{{"/a", "65534"},
                                  {"/b", "the program's socket is gone"},
                                  {"/c", "the program's process has changed"}}));
}

TEST_F(Rule, ASocketConnectedElsewhereNeverVouchesWithOrWithoutAWalk)
{
    no_walk = {"/v"};
    UdpSocketRow lookup_socket{make_address("127.0.0.1"), 4000, ROOT, 4000};
    lookup_socket.remote_address = make_address("127.0.0.1");
    lookup_socket.remote_port = 53;
    // Set before command() is called, which would otherwise give the port an unconnected socket.
    sockets[4000] = {lookup_socket};
    make_rule();
    rule->submit(command("/v", 4000, 1));
    rule->submit(command("/a", 4000, 2));
    ASSERT_TRUE(run_until([&] { return decided.size() == 2; }));
    EXPECT_EQ(decided, (Decisions{{"/v", "the port's sockets are connected elsewhere"},
                                  {"/a", "the port's sockets are connected elsewhere"}}));
    // /a does need a walk, but its lookup on arrival already refuses it, so none begins.
    EXPECT_TRUE(walked.empty());
}

TEST_F(Rule, AnotherUsersSocketIsRememberedForAPortButAListedItemsPortIsLookedUpAgain)
{
    no_walk = {"/v"};
    sockets[4000] = {{make_address("127.0.0.1"), 4000, ROOT, 1},
                     {make_address("127.0.0.2"), 4000, NOBODY, 2}};
    make_rule();
    rule->submit(command("/v", 4000, 1));
    ASSERT_TRUE(run_until([&] { return decided.size() == 1; }));
    sockets[4000].pop_back(); // the other user's socket closed
    rule->submit(command("/v", 4000, 2));
    rule->submit(command("/v", 4000, 3, "127.0.0.1", true));
    ASSERT_TRUE(run_until([&] { return decided.size() == 3; }));
    EXPECT_EQ(decided, (Decisions{{"/v", "65534"}, {"/v", "65534"}, {"/v", ""}}));
    // One for the first command and one for the listed third. The second is refused from memory,
    // although the other user's socket has closed by then.
    EXPECT_EQ(lookups, 2);
}

TEST_F(Rule, FramesLeftOverAtTheEndOfAStepAreLookedUpAgainBeforeTheyAct)
{
    no_walk = {"/v"};
    settings.step = std::chrono::nanoseconds(1); // one command a step
    make_rule();
    for (std::uint32_t n = 0; n < 3; ++n)
        rule->submit(command("/v", 4000, n));
    ASSERT_TRUE(run_until([&] { return decided.size() == 3; }));
    // Were all three decided in one step, a single lookup would serve them; with one command a
    // step, each of the two left over needs a fresh one.
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(count("/v", ""), 3u);
}

TEST_F(Rule, ALookupThatFailsRefusesIsLoggedAndIsNotRemembered)
{
    const wire_test::LogCapture log;
    no_walk = {"/v"};
    make_rule();
    broken = true;
    rule->submit(command("/v", 4000, 1));
    ASSERT_TRUE(run_until([&] { return decided.size() == 1; }));
    broken = false;
    rule->submit(command("/v", 4000, 2));
    ASSERT_TRUE(run_until([&] { return decided.size() == 2; }));
    // The sender's refusal is a general text, while the cause goes to the log alone. The second
    // command is taken because the failure was not kept for the port.
    EXPECT_EQ(decided, (Decisions{{"/v", "the port's sockets could not be read"}, {"/v", ""}}));
    EXPECT_EQ(log.problems(), std::vector<std::string>{
                                  "[ERROR]: Sender lookup failed,info:socket diagnostics unavailable"});
}

TEST_F(Rule, ACommandThatWaitsPastTheLimitIsRefusedAsBusyAndWhatWaitedBehindItGoesOn)
{
    settings.wait_limit = std::chrono::milliseconds(50);
    steps = 1000000; // a walk that never ends in time
    no_walk = {"/v"};
    make_rule();
    rule->submit(command("/a", 4000, 1));
    // Sets the two arrivals apart: /a reaches its 50 ms limit while /v has waited only about 25
    // ms, so /v can still be taken once /a is out of its way.
    run_for(std::chrono::milliseconds(25));
    rule->submit(command("/v", 4000, 2));
    ASSERT_TRUE(run_until([&] { return decided.size() == 2; }));
    EXPECT_EQ(decided, (Decisions{{"/a", "busy"}, {"/v", ""}}))
        << "the walk for /a alone is given up, and /v needs none";
    EXPECT_EQ(walked, (std::vector<std::size_t>{1}));
}

TEST_F(Rule, CommandsThatWaitedTooLongAreRefusedAStepAtATime)
{
    no_walk = {"/v"};
    settings.lookups.share = 1e-9; // after the first lookup, none fits
    settings.lookups.burst = std::chrono::nanoseconds(0);
    settings.wait_limit = std::chrono::milliseconds(50);
    settings.step = std::chrono::nanoseconds(1); // one refusal a handler
    make_rule();
    rule->submit(command("/v", 4000, 1));
    // This first lookup uses up the budget, so the commands that follow can only wait.
    ASSERT_TRUE(run_until([&] { return decided.size() == 1; }));
    for (unsigned short port = 4001; port <= 4003; ++port)
        rule->submit(command("/v", port, port));
    // Longer than the 50 ms limit and without running the loop, so all three are overdue together
    // when it runs again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::size_t most_in_a_handler = 0;
    // A loop that has stopped runs no handlers until it is restarted.
    io_service.restart();
    for (int handlers = 0; decided.size() < 4 && handlers < 100; ++handlers) {
        const std::size_t before = decided.size();
        // Runs at most one handler, so the growth of decided across the call is what that one
        // handler decided. The cap of 100 handlers ends the test if the refusals do not come.
        io_service.run_one_for(std::chrono::milliseconds(100));
        most_in_a_handler = std::max(most_in_a_handler, decided.size() - before);
    }
    EXPECT_EQ(count("/v", "busy"), 3u);
    EXPECT_EQ(most_in_a_handler, 1u);
}

TEST_F(Rule, ACommandWhoseLookupDoesNotFitTheBudgetWaitsForIt)
{
    no_walk = {"/v"};
    // Every lookup costs its time at a share of one in a billion: the second waits long.
    settings.lookups.share = 1e-9;
    settings.lookups.burst = std::chrono::nanoseconds(0);
    settings.wait_limit = std::chrono::milliseconds(200);
    make_rule();
    rule->submit(command("/v", 4000, 1));
    ASSERT_TRUE(run_until([&] { return decided.size() == 1; }));
    // Another port, so the first lookup cannot serve this command and it needs one of its own.
    rule->submit(command("/v", 4001, 2));
    ASSERT_TRUE(run_until([&] { return decided.size() == 2; }));
    EXPECT_EQ(decided, (Decisions{{"/v", ""}, {"/v", "busy"}}))
        << "refused as busy once it waited too long, never as a sender not found";
    // The second command was refused without its port having been looked up at all.
    EXPECT_EQ(lookups, 1);
}
