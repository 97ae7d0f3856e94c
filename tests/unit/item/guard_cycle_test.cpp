// The guard cycle and the restart procedure of one item, against a fake program on the
// loopback, with an item's second and the exchange's period a few milliseconds long.
#include "ItemServiceBed.hpp"

#include <climits>
#include <thread>

using namespace item_test;

namespace {

// Runs one AutoUpdateService on the bed's io_service and watches it from two ends: the codes that
// its state callback leaves in notes, and the probes, notices and starts that the fake program and
// the fake starter count. A test sets up the item and the fakes, calls start() and then drives the
// loop with run_until or run_for, so a change made between two such calls is met by the next turn.
// Four unanswered probes lead to a restart, and its end, by time-out, failure or registration,
// leads back to probing. A cancel ends that circle.
typedef ItemServiceBed GuardCycle;

TEST_F(GuardCycle, FourUnansweredProbesBringElevenStartsThenProbesAgain)
{
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() >= 3; }));
    // Compared with the number of notes and not with 3, because the answer to the third probe may
    // still be on its way when the loop stops.
    EXPECT_EQ(count(VMR_CMD_EXEC_OK), notes.size());
    const std::size_t answered = program.probes();

    program.answering = false;
    // Eleven starts are one for each of ten polls and a last one before the final wait. Both
    // equalities must hold at the same moment, so a twelfth start before the fifth probe would
    // make the condition unreachable and fail the wait.
    ASSERT_TRUE(run_until(
        [&] { return starter.starts.size() == 11 && program.probes() == answered + 4 + 1; }));
    EXPECT_EQ(count(VMR_CMD_EXEC_TIMEOUT), 4u + 1u) << "four probes, then the restart's time-out";
    EXPECT_EQ(starter.starts.front(), item->host);
    ASSERT_TRUE(run_until([&] { return program.notices() == 11; }));
    for (const Command& command : program.peer.received) {
        if (command->action() == ACTION_UPSERVICE_UPDATESTOP) {
            EXPECT_EQ(command->data(), "Will restart the service...");
        }
    }
    EXPECT_EQ(service->state(), VMR_SV_DL_GUARDING);
}

TEST_F(GuardCycle, AFailedStartOrAnEmptyHostLetsTheProbesResume)
{
    const struct {
        const char* name;
        std::string host;
        // What the starter reports. It is 0 beside the empty host, so the failure in that case
        // cannot come from the starter.
        int result;
    } cases[] = {{"the start fails", "/opt/app/bin/app", VMR_EXECUTE_SHELL_FAILED},
                 {"no executable", "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wire_test::LogCapture log;
        item->host = c.host;
        starter.result = c.result;
        starter.starts.clear();
        notes.clear();
        program.answering = false;
        start();
        ASSERT_TRUE(run_until([&] { return count(VMR_EXECUTE_SHELL_FAILED) == 1; }))
            << "the restart reports that it failed";
        EXPECT_EQ(service->state(), VMR_EXECUTE_SHELL_FAILED) << "and is no longer busy";
        program.answering = true;
        ASSERT_TRUE(run_until([&] { return !notes.empty() && notes.back() == VMR_CMD_EXEC_OK; }));
        // An empty host fails before the starter is reached, so nothing is started. A start that
        // fails ends the restart at once, without the starts of the remaining polls.
        EXPECT_EQ(starter.starts.size(), c.host.empty() ? 0u : 1u);
        EXPECT_EQ(count(VMR_EXECUTE_SHELL_FAILED), 1u);
        service->cancel();
        program.answering = false;
    }
}

TEST_F(GuardCycle, ACancelDuringARestartIsNotASuccess)
{
    start();
    ASSERT_TRUE(restart_until(2));
    const std::size_t probes = program.probes();
    service->cancel();
    // Gives a restart that had survived the cancel time for further polls, which would show as a
    // third start or a new probe.
    run_for(std::chrono::milliseconds(40));
    EXPECT_EQ(starter.starts.size(), 2u);
    EXPECT_EQ(program.probes(), probes);
    EXPECT_EQ(count(VMR_CMD_EXEC_OK), 0u);
    EXPECT_EQ(notes.back(), VMR_SYSTEM_CANCELED);
}

TEST_F(GuardCycle, AReRegistrationEndsTheRestartWhenEverItComes)
{
    const struct {
        const char* name;
        // With 0 polls the first start is also the last, so the restart is in its final wait right
        // after it. With 10 it is still polling.
        int polls;
        bool wait_expired;
        bool during_start;
    } cases[] = {{"the poll's wait is cancelled", 10, false, false},
                 {"the poll's wait had expired already", 10, true, false},
                 {"in the wait after the last start", 0, false, false},
                 {"while the start is under way", 10, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.restart_polls = c.polls;
        starter.starts.clear();
        // A held start does not complete until release(), which keeps the restart's start under
        // way while the registration comes in.
        starter.hold = c.during_start;
        notes.clear();
        program.peer.received.clear();
        start();
        ASSERT_TRUE(restart_until(1));
        const std::size_t probes = program.probes();
        // Sleeping instead of running the loop lets the timer expire unhandled. The next turn then
        // finds it together with the registration, and asio's cancel no longer stops a handler
        // that is already queued.
        if (c.wait_expired)
            std::this_thread::sleep_for(UNIT * 3); // handled with the registration, in one turn
        program.answering = true;
        program.register_at(exchange.port());
        if (c.during_start) {
            ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_OK) == 1; }))
                << "the restart ends while its start still runs";
            ASSERT_TRUE(run_until([&] { return program.notices() == 1; }))
                << "the notice comes with the end of the restart";
            // Marks where the notes end before the release, so that only what the late completion
            // adds is searched for a time-out.
            const std::size_t notes_then = notes.size();
            starter.release();
            run_for(UNIT * 10);
            EXPECT_EQ(program.notices(), 1u) << "the start's later end sends no second notice";
            EXPECT_EQ(std::count(notes.begin() + notes_then, notes.end(), VMR_CMD_EXEC_TIMEOUT), 0)
                << "nor does it change the state";
        }
        ASSERT_TRUE(run_until([&] { return program.probes() > probes; }));
        EXPECT_EQ(starter.starts.size(), 1u) << "no further start";
        EXPECT_EQ(notes.back(), VMR_CMD_EXEC_OK);
        ASSERT_TRUE(run_until([&] { return program.notices() == 1; })) << "the start's notice";
        // One of the two is the end of the restart, the other the answer to a probe sent after it.
        ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_OK) >= 2; })) << "guarding goes on";
        service->cancel();
    }
}

TEST_F(GuardCycle, OneProbeIsInFlightAndStrayAnswersCountForNothing)
{
    program.answering = false;
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() == 1; }));
    // Neither a second start nor a registration may send another probe while the first one waits
    // for its answer.
    service->start();
    service->on_re_reghost();
    Command stray = boost::make_shared<ExchangeCommand>(*program.peer.received[0]);
    // The copy is the probe's own command apart from an id that belongs to no waiting request, so
    // the exchange must not take it for the answer.
    stray->set_exchangeid(stray->exchangeid() + 1000);
    program.peer.send_commands(
        {stray}, udp::endpoint(boost::asio::ip::address_v4::loopback(), exchange.port()));
    ASSERT_TRUE(run_until([&] { return program.probes() == 2; }));
    EXPECT_EQ(notes, std::vector<int>{VMR_CMD_EXEC_TIMEOUT}) << "the retry follows the time-out";
    run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(program.probes(), 2u) << "nothing beside the one probe in flight";
}

TEST_F(GuardCycle, AStartWhileTheLastOneStillRunsIsSkipped)
{
    const wire_test::LogCapture log;
    starter.leave_running = true;
    start();
    program.answering = false;
    // Five time-outs are four probes and the restart. Of its eleven rounds the first starts the
    // program and the other ten find it still running: ten warnings, and a single notice because a
    // skipped start sends none.
    ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_TIMEOUT) == 5; }));
    EXPECT_EQ(starter.starts.size(), 1u);
    EXPECT_EQ(program.notices(), 1u);
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "[WARNING]: The last start still runs, so skip this start of:" + item->host),
        10);
}

TEST_F(GuardCycle, AServiceThatReplacesAnotherSkipsItsStartWhileTheLastOneStillRuns)
{
    // As a restart through the management port does: a new service of the same item.
    const wire_test::LogCapture log;
    starter.leave_running = true;
    start();
    // One poll makes two rounds, the poll's and the last. The first service starts once and skips
    // once, the second skips twice, which gives the three warnings counted below.
    service->get_host_service_executable(1);
    ASSERT_TRUE(run_until([&] { return starter.starts.size() == 1 && count(VMR_CMD_EXEC_TIMEOUT); }));
    service->cancel();
    service = boost::make_shared<AutoUpdateService>(io_service, item, settings);
    service->set_state_callback([this](int code) { notes.push_back(code); });
    service->get_host_service_executable(1);
    ASSERT_TRUE(run_until([&] { return count(VMR_CMD_EXEC_TIMEOUT) == 2; }));
    EXPECT_EQ(starter.starts.size(), 1u) << "the first start's process still runs";
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "[WARNING]: The last start still runs, so skip this start of:" + item->host),
        3);
}

TEST_F(GuardCycle, AGintervalBelowOneCountsAsOneAndTheSumNeverOverflows)
{
    const wire_test::LogCapture log;
    // Added up as it stands, this value would overflow the sum at the second wait. Taken as 1, the
    // sums are 1, 2, 3 and 4, and only 4 is above the interval, so a sum that merely equals it
    // brings no check.
    item->ginterval = INT_MIN;
    item->interval = 3;
    item->guard = 3;
    start();
    ASSERT_TRUE(run_until([&] { return node.received(ACTION_NODE_CHECKVERSION) == 1; }));
    EXPECT_EQ(program.probes(), 5u) << "four waits of one second each exceed an interval of 3";
}

TEST_F(GuardCycle, ACheckWithoutANodeServerFailsWith108AndComesAgainNextInterval)
{
    const wire_test::LogCapture log;
    node_servers = 0;
    // 3 is guarded and kept current, 1 is only kept current. In both cases a failed check must
    // leave the next one scheduled.
    for (const int guard : {3, 1}) {
        SCOPED_TRACE(guard);
        item->guard = guard;
        item->interval = 1;
        notes.clear();
        start();
        ASSERT_TRUE(run_until([&] { return count(VMR_NETWORK_UNREACHABLE) == 3; }));
        if (guard == 3) {
            EXPECT_GE(program.probes(), 3u) << "guarding goes on";
        }
        service->cancel();
    }
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(lines.front(), "[ERROR]: No node server found,start update failed:0");
}

TEST_F(GuardCycle, AFirstCheckWithoutANodeServerLeavesTheNextProbeAGintervalAway)
{
    node_servers = 0;
    item->guard = 3;
    service = boost::make_shared<AutoUpdateService>(io_service, item, settings);
    // As the loader does: the first answer starts a check, here one that fails at once.
    std::chrono::steady_clock::time_point answered;
    service->set_state_callback([this, &answered](int code) {
        notes.push_back(code);
        // The note is stored first, so a count of 1 means the first answer. Later answers must not
        // start a check, or the failure would be counted more than once.
        if (code == VMR_CMD_EXEC_OK && count(VMR_CMD_EXEC_OK) == 1) {
            answered = std::chrono::steady_clock::now();
            service->start_check_version();
        }
    });
    service->start();
    ASSERT_TRUE(run_until([&] { return count(VMR_NETWORK_UNREACHABLE) == 1; }));
    EXPECT_EQ(service->state(), VMR_CMD_EXEC_OK) << "meanwhile the state of its answer";
    ASSERT_TRUE(run_until([&] { return program.probes() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, UNIT);
    EXPECT_EQ(count(VMR_NETWORK_UNREACHABLE), 1u);
}

TEST_F(GuardCycle, AProbeDroppedByAnExchangeThatIsGoneBeforeItsEndCountsAsUnanswered)
{
    start();
    ASSERT_TRUE(run_until([&] { return !notes.empty(); }));
    const std::size_t probes = program.probes();
    {
        // No exchangeid can be drawn for the next probe, and its exchange is gone before
        // the turn of the completion that the drop posted.
        Exchange replaced(io_service);
        int draws = 0;
        // The comma expression counts the draw and returns false, which leaves the request without
        // an exchangeid.
        replaced.set_random_source([&draws](std::uint32_t&) { return ++draws, false; });
        current = &replaced;
        ASSERT_TRUE(run_until([&] { return draws > 0; }));
        // Must come before the block ends, since current would otherwise point to an Exchange that
        // has been destroyed.
        current = &exchange;
    }
    ASSERT_TRUE(run_until([&] { return program.probes() > probes; }))
        << "guarding goes on through the exchange in place";
    EXPECT_EQ(count(VMR_CMD_EXEC_TIMEOUT), 1u) << "the dropped probe went unanswered";
}

TEST_F(GuardCycle, StopGuardClearsTheBitSavesAndEndsTheProbes)
{
    item->guard = 3;
    start();
    ASSERT_TRUE(run_until([&] { return program.probes() >= 1; }));
    service->stop_guard();
    service->stop_guard();
    // 3 without the guarding bit is 1. The second call finds the bit cleared already and still
    // saves, hence two saves.
    EXPECT_EQ(item->guard, 1);
    EXPECT_EQ(saves, 2);
    const std::size_t probes = program.probes();
    run_for(std::chrono::milliseconds(30));
    EXPECT_LE(program.probes(), probes + 1) << "at most the probe already under way";
    EXPECT_EQ(starter.starts.size(), 0u);
}

} // namespace
