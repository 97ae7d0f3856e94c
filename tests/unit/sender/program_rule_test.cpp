// The program rule's waits, with a walk of its own that finds what a test says: one walk
// serves every command that waited when it began, one sender's commands are decided in
// their order, what changed after the walk refuses, and a command that waits too long is
// refused as busy.
#include "DecidingWalk.hpp"
#include "test_support.hpp"

#include "sender/ProgramRule.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <map>
#include <set>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

const uid_t ROOT = 0;
const uid_t NOBODY = 65534;

class Rule : public ::testing::Test {
protected:
    Rule()
        : checks(std::chrono::seconds(10), 1000,
                 [this](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                        std::string&) {
                     ++lookups;
                     for (const UdpSocketRow& row : sockets[port])
                         if (!visit(row))
                             break;
                     return true;
                 })
    {
        settings.walk = [this](std::vector<ProcessWalk::Target> targets) {
            walked.push_back(targets.size());
            return test_support::DecidingWalk::factory(
                steps,
                [this](const std::string& program, const std::vector<ino_t>&,
                       std::string& reason) {
                    reason = "no process of the program";
                    return running.count(program) != 0;
                },
                [this](const std::string& program, std::string& reason) {
                    const auto found = changed.find(program);
                    if (found == changed.end())
                        return true;
                    reason = found->second;
                    return false;
                })(std::move(targets));
        };
    }
    void make_rule()
    {
        rule = boost::make_shared<ProgramRule>(
            io_service, checks, settings,
            [this](const WaitingCommandPtr& command, const std::string& refusal) {
                decided.emplace_back(command->program, refusal);
            });
    }
    // A command for program from 127.0.0.1:port, its socket root's (inode port).
    WaitingCommandPtr command(const std::string& program, unsigned short port,
                              std::uint32_t exchangeid = 1, bool needs_walk = true)
    {
        if (sockets[port].empty())
            sockets[port] = {{make_address("127.0.0.1"), port, ROOT, port}};
        const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
        waiting->command = boost::make_shared<ExchangeCommand>();
        waiting->command->set_action(ACTION_UPSERVICE_REGHOST);
        waiting->command->set_exchangeid(exchangeid);
        waiting->sender = udp::endpoint(make_address("127.0.0.1"), port);
        waiting->program = program;
        waiting->sockets = {port};
        waiting->needs_walk = needs_walk;
        waiting->arrived = WaitingCommand::Clock::now();
        return waiting;
    }
    template <class Done> bool run_until(Done done)
    {
        return test_support::run_handlers_until(io_service, done);
    }
    void run_for(std::chrono::milliseconds time) { test_support::run_handlers_for(io_service, time); }

    boost::asio::io_service io_service;
    std::map<unsigned short, std::vector<UdpSocketRow>> sockets;
    int lookups = 0;
    SenderCheck checks;
    ProgramRule::Settings settings;
    int steps = 3;
    std::set<std::string> running = {"/a", "/b", "/c", "/d"};
    std::map<std::string, std::string> changed;
    std::vector<std::size_t> walked;
    boost::shared_ptr<ProgramRule> rule;
    std::vector<std::pair<std::string, std::string>> decided;
};

typedef std::vector<std::pair<std::string, std::string>> Decisions;

} // namespace

TEST_F(Rule, OneWalkServesEveryCommandThatWaitedWhenItBeganAndOneLookupRechecksTheirPorts)
{
    make_rule();
    rule->submit(command("/a", 4000));
    rule->submit(command("/b", 4001));
    rule->submit(command("/x", 4002));
    EXPECT_TRUE(decided.empty()) << "never from inside submit";
    ASSERT_TRUE(run_until([&] { return rule->walks() == 1; }));
    rule->submit(command("/c", 4003)); // while the walk goes on: the next walk's
    ASSERT_TRUE(run_until([&] { return decided.size() == 4; }));
    EXPECT_EQ(walked, (std::vector<std::size_t>{3, 1}));
    EXPECT_EQ(decided, (Decisions{{"/a", ""}, {"/b", ""}, {"/x", "no process of the program"},
                                  {"/c", ""}}));
    EXPECT_EQ(lookups, 3) << "the port of each program found looked up again after its walk";
}

TEST_F(Rule, OneSendersCommandsAreDecidedInTheirOrderAndOneThatNeedsNoWalkAtOnce)
{
    make_rule();
    rule->submit(command("/lone", 5000, 1, false));
    EXPECT_EQ(decided, (Decisions{{"/lone", ""}})) << "nothing of its sender waits";
    rule->submit(command("/a", 4000, 1));
    rule->submit(command("/v", 4000, 2, false));
    rule->submit(command("/w", 4001, 3, false));
    ASSERT_TRUE(run_until([&] { return decided.size() == 4; }));
    EXPECT_EQ(decided, (Decisions{{"/lone", ""}, {"/w", ""}, {"/a", ""}, {"/v", ""}}))
        << "/v waits behind /a, of its sender; /w of another sender does not";
    EXPECT_EQ(walked, (std::vector<std::size_t>{1}));
}

TEST_F(Rule, TheBoundsOfWhatWaitsRefuseAsBusyAndAResendIsDropped)
{
    make_rule();
    rule->submit(command("/a", 4000, 1));
    rule->submit(command("/a", 4000, 1)); // the program's re-send
    rule->submit(command("/a", 4001, 7));
    rule->submit(command("/a", 4000, 2)); // the program's next one, in turn
    std::uint32_t exchangeid = 2;
    for (const char* program : {"/b", "/c", "/e"})
        rule->submit(command(program, 4000, ++exchangeid));
    EXPECT_EQ(decided, (Decisions{{"/a", "busy, a command for the program waits"},
                                  {"/e", "busy, 4 commands from the port wait"}}));
    ASSERT_TRUE(run_until([&] { return decided.size() == 6; }));
    EXPECT_EQ(std::count(decided.begin(), decided.end(), std::make_pair(std::string("/a"),
                                                                        std::string())),
              2)
        << "one answer for the command and its re-send, one for the next";
}

TEST_F(Rule, WhatChangedAfterTheWalkRefusesTheCommand)
{
    changed["/c"] = "the program's process has changed";
    make_rule();
    rule->submit(command("/a", 4000));
    rule->submit(command("/b", 4001));
    rule->submit(command("/c", 4002));
    // During the walk: another user's socket comes on /a's port, /b's socket goes.
    ASSERT_TRUE(run_until([&] { return rule->walks() == 1; }));
    sockets[4000].push_back({make_address("127.0.0.2"), 4000, NOBODY, 9});
    sockets[4001] = {{make_address("127.0.0.1"), 4001, ROOT, 99}};
    ASSERT_TRUE(run_until([&] { return decided.size() == 3; }));
    EXPECT_EQ(decided, (Decisions{{"/a", "65534"},
                                  {"/b", "the program's socket is gone"},
                                  {"/c", "the program's process has changed"}}));
}

TEST_F(Rule, ACommandThatWaitsPastTheLimitIsRefusedAsBusyAndWhatWaitedBehindItGoesOn)
{
    settings.wait_limit = std::chrono::milliseconds(50);
    steps = 1000000; // a walk that never ends in time
    make_rule();
    rule->submit(command("/a", 4000, 1));
    run_for(std::chrono::milliseconds(25));
    rule->submit(command("/v", 4000, 2, false));
    ASSERT_TRUE(run_until([&] { return decided.size() == 2; }));
    EXPECT_EQ(decided, (Decisions{{"/a", "busy"}, {"/v", ""}}))
        << "the walk for /a alone is given up, and /v needs none";
    EXPECT_EQ(walked, (std::vector<std::size_t>{1}));
}
