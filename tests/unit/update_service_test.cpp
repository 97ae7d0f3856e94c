// The UDP service of a whole Update, with every period a few milliseconds long: the loader
// of the items, guarding while discovery fails, the limit of 20 items and the check of
// the executables that registrations name.
#include "LoopbackPeer.hpp"
#include "WireTestUtil.hpp"
#include "test_support.hpp"

#include "DecidingWalk.hpp"
#include "Update.hpp"
#include "UpdateService.hpp"
#include "exchange/VitalConfigure.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/StatusCodes.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::udp;
using test_support::TempFolder;
using test_support::write_file;

namespace {

typedef boost::shared_ptr<ExchangeCommand> Command;

// The base of the periods that start_update sets: 5 ms, with 20 ms between discovery attempts and
// 50 ms of waiting for one.
const std::chrono::milliseconds UNIT(5);

udp::endpoint loopback(unsigned short port)
{
    return udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// Copies the whole request, so the answer carries the same action, exchangeid and channel, and the
// command kept by the peer stays as it was received.
Command reply_to(const Command& request, int result, const std::string& data)
{
    Command reply = boost::make_shared<ExchangeCommand>(*request);
    reply->set_result(result);
    reply->set_data(data);
    return reply;
}

// A server of the family: names itself as the server to use and serves a list naming one
// node server, or answers the address query with result when that is not 0.
class FamilyServer {
public:
    // The responder keeps a pointer to this object, so the server must stay in place while its
    // peer can still be run. The port is looked up when a query comes, not when the server is
    // made.
    explicit FamilyServer(boost::asio::io_service& io_service, int result = 0) : peer(io_service)
    {
        peer.set_responder([this, result](const Command& request) {
            if (request->action() == ACTION_QUERY_SERVERADDR)
                return reply_to(request, result, "127.0.0.1," + std::to_string(port()));
            if (request->action() == ACTION_QUERY_SERVERLIST)
                return reply_to(request, 0,
                                R"({"group":{"id":1,"name":"t","desc":"","other":0},)"
                                R"("servers":[{"id":1,"ip":"127.0.0.1","port":9}],)"
                                R"("stuns":"[{\"id\":1,\"ip\":\"127.0.0.1\",\"ports\":[3478]}]"})");
            // An empty command means that nothing is sent back.
            return Command();
        });
    }
    unsigned short port() const { return peer.endpoint().port(); }
    // Counts from the peer's record of all it received, so a test can wait for a number of queries
    // to have come in.
    std::size_t asked(int action) const
    {
        return std::count_if(peer.received.begin(), peer.received.end(),
                             [action](const Command& c) { return c->action() == action; });
    }

    LoopbackPeer peer;
};

// A guarded program that answers every probe, and registers itself on request.
class Program {
public:
    explicit Program(boost::asio::io_service& io_service) : peer(io_service)
    {
        // Guard probes alone are answered. What the service sends back to a registration also
        // arrives here and must not set off another answer.
        peer.set_responder([](const Command& request) {
            return request->action() == ACTION_UPSERVICE_GUARD ? reply_to(request, 0, "")
                                                               : Command();
        });
    }
    unsigned short port() const { return peer.endpoint().port(); }
    std::size_t probes() const
    {
        return std::count_if(peer.received.begin(), peer.received.end(), [](const Command& c) {
            return c->action() == ACTION_UPSERVICE_GUARD;
        });
    }
    // The commands of action received so far.
    std::vector<Command> received(int action) const
    {
        // Keeps the order of arrival, on which tests rely when they match the nth answer with the
        // nth command.
        std::vector<Command> found;
        for (const Command& command : peer.received)
            if (command->action() == action)
                found.push_back(command);
        return found;
    }
    // The answers to registrations received so far.
    std::vector<Command> answers() const { return received(ACTION_UPSERVICE_REGHOST); }
    void send(int action, const std::string& data, unsigned short daemon_port)
    {
        Command command = boost::make_shared<ExchangeCommand>();
        command->set_action(action);
        // A fresh exchangeid for each command keeps the service from taking a second one for a
        // repeat of the first. Tests about repeats build their commands by hand and leave this
        // counter alone.
        command->set_exchangeid(++sent_);
        command->set_data(data);
        peer.send_commands({command}, loopback(daemon_port));
    }
    void register_item(const std::string& item_json, unsigned short daemon_port)
    {
        send(ACTION_UPSERVICE_REGHOST, item_json, daemon_port);
    }
    // Registers every item in one datagram.
    void register_items(const std::vector<std::string>& items_json, unsigned short daemon_port)
    {
        // Sent by one call, so that the service meets the commands together, which the tests on
        // shared lookups and shared writes need.
        std::vector<Command> commands;
        for (const std::string& item_json : items_json) {
            commands.push_back(boost::make_shared<ExchangeCommand>());
            commands.back()->set_action(ACTION_UPSERVICE_REGHOST);
            commands.back()->set_exchangeid(++sent_);
            commands.back()->set_data(item_json);
        }
        peer.send_commands(commands, loopback(daemon_port));
    }

    LoopbackPeer peer;

private:
    std::uint32_t sent_ = 0;
};

// Builds the text by joining, without escaping, so host must hold no quote or backslash. The fixed
// sid and ver also matter: some tests find them in the text and replace them.
std::string item_json(const std::string& host, unsigned short port, int guard, int interval = 18000)
{
    return R"({"ginterval":1,"guard":)" + std::to_string(guard) + R"(,"host":")" + host +
           R"(","interval":)" + std::to_string(interval) + R"(,"osid":4,"port":)" +
           std::to_string(port) + R"(,"sid":1,"ver":10014})";
}

// A whole Update in a folder of its own (config.ini, key file, items file), its UDP
// service on an ephemeral port and its servers played by peers on an I/O service of
// their own.
class ServiceBed : public ::testing::Test {
protected:
    ServiceBed() : family(peers_io, VMR_CMD_EXEC_OK) {}
    ~ServiceBed() override
    {
        // The settings given to the Update hold callbacks that point into this fixture, so it is
        // stopped and destroyed before the members go. It is null when a test ended before
        // starting one.
        if (global_update) {
            global_update->stop();
            global_update.reset();
        }
    }

    // Writes the files and starts the Update with family as the one query server.
    void start_update(FamilyServer& server, const std::vector<std::string>& items = {})
    {
        // The members forceguard and program_check are read here, so a test has to set them before
        // this call. Port 0 asks for an ephemeral port, which service_port then tells.
        write_file(folder / "config.ini",
                   "[System]\nitems = " + (folder / "items.json") +
                       "\ncipherfile = " + (folder / "cipher.ini") +
                       "\nservers = [\"127.0.0.1:" + std::to_string(server.port()) +
                       "\"]\nforceguard = " + std::to_string(forceguard) +
                       "\n[Update]\nport = 0\nprogram_check = " + std::to_string(program_check) +
                       "\n");
        write_file(folder / "cipher.ini", "[Cipher]\ncommandkey = throwaway service test key\n");
        // Without items no file is written, and the Update starts with none to load.
        if (!items.empty()) {
            // Each item is preceded by an opening bracket if it is the first and by a comma
            // otherwise, so two items give [a,b] once the closing bracket is added.
            std::string text;
            for (const std::string& item : items)
                text += (text.empty() ? "[" : ",") + item;
            write_file(folder / "items.json", text + "]\n");
        }
        UpdateService::Settings settings;
        settings.period = UNIT;
        settings.discovery_retry_delay = UNIT * 4;
        settings.list_retry_delay = UNIT * 4;
        settings.discovery_wait = UNIT * 10;
        settings.discovery_period = UNIT;
        settings.guard.second = UNIT;
        // The lookup, its share and the refusal memory are copied into the settings, so changing
        // those members after the start has no effect. The sockets map differs: the fake lookup
        // reads it afresh on each call.
        settings.program_rule.lookups.lookup = sender_lookup;
        // The fake lookups read what the test sets: on the loop, as the test runs it.
        settings.program_rule.lookups.threaded = false;
        settings.program_rule.lookups.share = sender_lookup_share;
        settings.program_rule.refusal_memory = sender_refusal_memory;
        // The commands that one verdict serves are decided in one step, however slow this
        // build: a step's end would make the rest wait for a lookup of their own.
        settings.program_rule.step = std::chrono::seconds(1);
        if (program_search)
            settings.program_rule.walk = test_support::DecidingWalk::factory(1, program_search);
        // No program is launched. Success is reported through the I/O service and not from inside
        // the call, so the caller has returned before its completion runs; done is copied because
        // the reference may not last that long.
        settings.guard.start_program = [](boost::asio::io_service& io_service, const std::string&,
                                          RunningChild&,
                                          const AutoUpdateService::StartCompletion& done) {
            io_service.post([done] { done(0, ""); });
        };
        // Captured by value, so the default choice of a node server still exists when the callback
        // runs long after this function. The wrapper only counts the call in checks and passes it
        // on.
        const AutoUpdateService::Settings defaults;
        settings.guard.random_node_server = [this, defaults](udp::endpoint& endpoint) {
            ++checks;
            return defaults.random_node_server(endpoint);
        };
        // Makes the bed's folder the current one while the Update is built and started: config.ini
        // lies there and no path to it is handed over. It lasts until the end of this function.
        const test_support::WorkingDirectory here(folder.path());
        global_update.reset(new Update(settings));
        // A failure leaves this function only, so a test would go on with an Update that did not
        // start.
        ASSERT_TRUE(global_update->start());
    }
    // Needs start_update first. It asks the socket, as the configured port is 0.
    unsigned short service_port() { return get_update_service()->socket().local_endpoint().port(); }
    // Runs the Update's handlers and the peers' until done() holds, for at most five seconds.
    template <class Done> bool run_until(Done done)
    {
        // The time is looked at between turns, so a condition that already holds returns at once
        // without running a handler.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // An I/O service that ran out of work stays stopped until restart, and later runs
            // would do nothing. The Update's may wait up to a millisecond for a handler, which
            // keeps the loop from spinning; the peers' is only polled. The peers move nowhere
            // else, so tests can read what they received without locks.
            global_update->io_service().restart();
            global_update->io_service().run_one_for(std::chrono::milliseconds(1));
            peers_io.restart();
            peers_io.poll();
        }
        return true;
    }
    void run_for(std::chrono::milliseconds time)
    {
        const auto until = std::chrono::steady_clock::now() + time;
        // Rests on run_until and so ends after five seconds at the latest, even if time is longer.
        run_until([until] { return std::chrono::steady_clock::now() >= until; });
    }

    TempFolder folder;
    // Must be declared before family, whose peer is built on it: members are constructed in this
    // order and destroyed in the reverse.
    boost::asio::io_service peers_io;
    FamilyServer family;
    int checks = 0;
    // Where the service finds the sockets on a sender's port: the kernel's by default.
    SenderCheck::Lookup sender_lookup = &UdpSocketOwner::sockets_on_port;
    // Longer than a single run_until can last, so a refused port stays refused during a wait
    // unless a test sets less.
    UpdateService::Duration sender_refusal_memory = std::chrono::seconds(10);
    // The part of the time that lookups may take: no bound unless a test sets one.
    double sender_lookup_share = 1.0;
    // The bed's programs are sockets of this process, so commands are taken without a
    // process of the program named, unless a test asks for that rule.
    int program_check = 0;
    int forceguard = 1;
    // Where the service finds a process of a program: a walk of /proc unless set.
    test_support::DecidingWalk::Find program_search;
    // The sockets by port that the service finds after fake_sockets, and its lookups.
    std::map<unsigned short, std::vector<UdpSocketRow>> sockets;
    // Goes up with each call of the fake lookup, also for a port without sockets, so tests can
    // tell a remembered verdict from a new one.
    int lookups = 0;

    // Makes the service find sockets instead of the kernel's.
    void fake_sockets()
    {
        sender_lookup = [this](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                               std::string&) {
            ++lookups;
            // A port that is not in the map gives no rows but still counts as a lookup that
            // worked: the sender is unknown, and nothing has failed.
            const auto found = sockets.find(port);
            if (found != sockets.end())
                for (const UdpSocketRow& row : found->second)
                    if (!visit(row))
                        break;
            return true;
        };
    }
};

TEST_F(ServiceBed, ItemsOfTheFileAreGuardedFromTheStartOnOneSocketWhileDiscoveryFails)
{
    // Answers the address query with an error, so discovery never gets as far as a server list;
    // what is guarded has to come from the items file.
    FamilyServer refusing(peers_io, VMR_NO_SERVER_FOUND);
    Program first(peers_io), second(peers_io);
    start_update(refusing, {item_json("/opt/a/bin/a", first.port(), 2),
                            item_json("/opt/b/bin/b", second.port(), 2)});
    ASSERT_TRUE(run_until([&] { return first.probes() > 0 && second.probes() > 0; }));
    // The pointer, the bound endpoint and the item's service are kept to be compared after several
    // failures, which would show a service that was rebuilt or bound anew in between.
    UpdateService* const udp_service = get_update_service();
    const udp::endpoint bound = udp_service->socket().local_endpoint();
    const AutoUpdateServicePtr service = udp_service->find_service(1);
    ASSERT_TRUE(service);

    ASSERT_TRUE(run_until([&] { return refusing.asked(ACTION_QUERY_SERVERADDR) >= 5; }))
        << "discovery fails and is tried again, again and again";
    // Counted afresh after the five failed queries, so the five further probes of each program
    // must come after them and not from before.
    const std::size_t probes[] = {first.probes(), second.probes()};
    ASSERT_TRUE(run_until(
        [&] { return first.probes() >= probes[0] + 5 && second.probes() >= probes[1] + 5; }));
    EXPECT_EQ(get_update_service(), udp_service) << "never replaced";
    ASSERT_TRUE(udp_service->socket().is_open());
    EXPECT_EQ(udp_service->socket().local_endpoint(), bound) << "the socket stays bound";
    EXPECT_EQ(udp_service->find_service(1), service);
    // Either state is right, as the check may fall between two probes or into one.
    EXPECT_EQ(service->state() == VMR_CMD_EXEC_OK || service->state() == VMR_SV_DL_GUARDING, true);
}

TEST_F(ServiceBed, ProbesInFlightAcrossFailedDiscoveriesEndByTheirOwnLateAnswerOrTimeOut)
{
    FamilyServer refusing(peers_io, VMR_NO_SERVER_FOUND);
    Program late(peers_io), silent(peers_io);
    // Answers each probe at its fifth send, 20 to 25 ms after the first: a discovery fails
    // in between, every 20 ms.
    late.peer.set_responder([](const Command& request) {
        return request->action() == ACTION_UPSERVICE_GUARD && request->channel() == 4
                   ? reply_to(request, 0, "")
                   : Command();
    });
    // Replaces the responder that the constructor set, so this program never answers a probe.
    silent.peer.set_responder([](const Command&) { return Command(); });
    start_update(refusing, {item_json("/opt/late/bin/late", late.port(), 2),
                            item_json("/opt/silent/bin/silent", silent.port(), 2)});
    // Lists the channels seen under one exchangeid in order of arrival. The channel goes up with
    // each repeat, so 0, 1, 2 stands for a first send and two repeats.
    const auto sends_of = [](const Program& program, std::uint32_t exchangeid) {
        std::vector<std::uint32_t> channels;
        for (const Command& probe : program.received(ACTION_UPSERVICE_GUARD))
            if (probe->exchangeid() == exchangeid)
                channels.push_back(probe->channel());
        return channels;
    };
    // Gives each exchangeid once, in the order first seen: one entry per probe, however often it
    // was sent.
    const auto probes_of = [](const Program& program) {
        std::vector<std::uint32_t> ids;
        for (const Command& probe : program.received(ACTION_UPSERVICE_GUARD))
            if (std::find(ids.begin(), ids.end(), probe->exchangeid()) == ids.end())
                ids.push_back(probe->exchangeid());
        return ids;
    };
    // Seven probes of the late program leave six when the unfinished last one is taken off. The
    // second one of the silent program shows that its first has run its course.
    ASSERT_TRUE(
        run_until([&] { return probes_of(late).size() >= 7 && probes_of(silent).size() >= 2; }));
    EXPECT_GE(refusing.asked(ACTION_QUERY_SERVERADDR), 3u);

    // Each of the late program's probes but the one in flight went five times under one
    // exchangeid and was answered then: none was given up, nor sent afresh.
    std::vector<std::uint32_t> ids = probes_of(late);
    ids.pop_back();
    ASSERT_GE(ids.size(), 5u);
    for (const std::uint32_t id : ids)
        EXPECT_EQ(sends_of(late, id), (std::vector<std::uint32_t>{0, 1, 2, 3, 4})) << id;
    const AutoUpdateServicePtr late_service = get_update_service()->find_service(1);
    ASSERT_TRUE(late_service);
    EXPECT_TRUE(late_service->state() == VMR_CMD_EXEC_OK ||
                late_service->state() == VMR_SV_DL_GUARDING)
        << late_service->state();
    // The silent program's first probe went six times under one exchangeid, then the next.
    const std::uint32_t unanswered = silent.received(ACTION_UPSERVICE_GUARD).front()->exchangeid();
    // Six sends and no more: the probe timed out by itself, neither cut short by a failed
    // discovery nor started over.
    EXPECT_EQ(sends_of(silent, unanswered), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(ServiceBed, EveryItemOfTheFileStartsAtOnceAndOneOnlyKeptCurrentIsCheckedAfterItsInterval)
{
    Program first(peers_io), third(peers_io);
    // -1 means that the third program has not been probed yet. Its first probe stores the number
    // of checks made by then, and later ones leave it alone.
    int checks_at_third = -1;
    third.peer.set_responder([&](const Command& request) {
        if (checks_at_third < 0)
            checks_at_third = checks;
        return reply_to(request, 0, "");
    });
    // Counted in periods of the service, so 40 comes to 200 ms with a unit of 5 ms.
    const int interval = 40;
    // Taken before the start, so the time measured covers the whole interval and the lower bound
    // cannot fail because starting was slow.
    const auto started = std::chrono::steady_clock::now();
    start_update(family, {item_json("/opt/a/bin/a", first.port(), 2),
                          item_json("/opt/b/bin/b", 9, 1, interval),
                          item_json("/opt/c/bin/c", third.port(), 2)});
    ASSERT_TRUE(run_until([&] { return third.probes() > 0; }));
    EXPECT_EQ(checks_at_third, 0) << "the third item waits for no check of the second";
    ASSERT_TRUE(run_until([&] { return checks > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, UNIT * interval)
        << "the second item's first check comes after its interval";
}

TEST_F(ServiceBed, TheServiceOfAnItemDroppedAtTheLimitIsCancelled)
{
    Program program(peers_io);
    start_update(family);
    program.register_item(item_json("/opt/first/bin/first", program.port(), 2), service_port());
    ASSERT_TRUE(run_until([&] { return program.probes() >= 2; }));
    // With the one registered above this makes 21 items, one more than the limit, and the oldest
    // has to give way. These have guard 1 and so are not probed.
    for (int n = 0; n < 20; ++n)
        program.register_item(item_json("/opt/p" + std::to_string(n) + "/bin/p", 9, 1),
                              service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 21; }));
    EXPECT_FALSE(get_update_configure()->find_item_by_host("/opt/first/bin/first"));
    const std::size_t probes = program.probes();
    // Eight periods of 5 ms, in which a service still running would have sent several probes.
    run_for(std::chrono::milliseconds(40));
    EXPECT_LE(program.probes(), probes + 1) << "at most the probe already under way";
    // Services are numbered as their items come: the dropped one was 1 and the last, p19, is 21.
    EXPECT_FALSE(get_update_service()->find_service(1));
    ASSERT_TRUE(get_update_service()->find_service(21));
    EXPECT_EQ(get_update_service()->find_service(21)->item()->host, "/opt/p19/bin/p");
}

TEST_F(ServiceBed, AnItemEvictedBeforeItsFirstNotificationEndsWithoutAnError)
{
    // Made before the start so that it catches the lines of the whole run.
    const wire_test::LogCapture log;
    Program program(peers_io);
    start_update(family);
    // Only kept current: the first notification would come after the interval.
    for (int n = 0; n <= 20; ++n)
        program.register_item(item_json("/opt/p" + std::to_string(n) + "/bin/p", 9, 1),
                              service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 21; }));
    // The line names p0, as the 21st registration pushes out the first.
    const std::string ended = std::string("[INFO]: on_auto_update_result error:") +
                              get_status_message(VMR_SYSTEM_CANCELED) + ",for item:/opt/p0/bin/p";
    // Waits for the line itself, since the cancelled service may report its end after the answers
    // have gone out.
    ASSERT_TRUE(run_until([&] {
        const std::vector<std::string> lines = log.lines();
        return std::find(lines.begin(), lines.end(), ended) != lines.end();
    })) << "a cancel is logged at INFO";
    // The INFO line alone is not enough: the same end must not turn up among the problems as well.
    for (const std::string& line : log.problems())
        EXPECT_EQ(line.find("on_auto_update_result"), std::string::npos) << line;
}

TEST_F(ServiceBed, ARegistrationOfAnExecutableOthersCouldChangeIsRefusedWith46)
{
    const wire_test::LogCapture log;
    Program program(peers_io);
    start_update(family);
    // Two paths in one folder of mode 0777: a program that exists and one that does not. The bed's
    // folder is set to 0755, so the open folder is the sole thing to object to.
    const std::string open = folder / "open";
    boost::filesystem::create_directory(open);
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(open.c_str(), 0777);
    write_file(open + "/program", "#!/bin/sh\n");
    ::chmod((open + "/program").c_str(), 0755);

    program.register_item(item_json(open + "/program", program.port(), 2), service_port());
    program.register_item(item_json(open + "/not-there-yet", program.port(), 2), service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 2; }));
    const std::vector<Command> answers = program.answers();
    // The answer carries just the code; which folder was at fault is told in the log line checked
    // below.
    EXPECT_EQ(answers[0]->result(), VMR_JSON_PARSER_FAILED);
    EXPECT_EQ(answers[1]->result(), VMR_CMD_EXEC_OK) << "one that does not exist yet is registered";
    EXPECT_EQ(answers[1]->data(), "ok");
    EXPECT_FALSE(get_update_configure()->find_item_by_host(open + "/program"));
    const std::vector<std::string> problems = log.problems();
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "[ERROR]: RegHost refused, the executable is not safe to run:" + open +
                            ": writable by group or others"),
              problems.end());
}

} // namespace

TEST_F(ServiceBed, OnlyRootOrTheDaemonsUserMayRegisterStopGuardOrRemove)
{
    const wire_test::LogCapture log;
    Program stranger(peers_io), unknown(peers_io);
    // The stranger's socket belongs to nobody; the other one is not found at all.
    sockets[stranger.port()] = {
        {boost::asio::ip::make_address("127.0.0.1"), stranger.port(), 65534, 1}};
    // Has to come before start_update, which copies the lookup into the settings.
    fake_sockets();
    start_update(family, {item_json("/opt/a/bin/a", 9, 1)});
    // Kept to show further down that the refused commands left the file as it was, byte for byte.
    const std::string items = test_support::read_file(folder / "items.json");

    stranger.register_item(item_json("/opt/s/bin/s", stranger.port(), 2), service_port());
    unknown.register_item(item_json("/opt/u/bin/u", unknown.port(), 2), service_port());
    stranger.send(ACTION_UPSERVICE_STOPGUARD, "/opt/a/bin/a", service_port());
    stranger.send(ACTION_UPSERVICE_REMOVESOFT, "/opt/a/bin/a", service_port());
    stranger.send(ACTION_UPSERVICE_ECHO, "open to all", service_port());
    // Waits for the registrations and the echo. The refused stop and removal are judged by the
    // file, the item and the log instead of by an answer.
    ASSERT_TRUE(run_until([&] {
        return stranger.answers().size() == 1 && unknown.answers().size() == 1 &&
               stranger.received(ACTION_UPSERVICE_ECHO).size() == 1;
    }));
    for (const Program* program : {&stranger, &unknown}) {
        EXPECT_EQ(program->answers()[0]->result(), VMR_JSON_PARSER_FAILED);
        EXPECT_NE(program->answers()[0]->data(), "ok");
    }
    EXPECT_EQ(stranger.received(ACTION_UPSERVICE_ECHO)[0]->data(), "open to all");
    // The item keeps its guard of 1 and its service, and no service 2 exists, so nothing was
    // registered for either sender.
    EXPECT_EQ(test_support::read_file(folder / "items.json"), items);
    ASSERT_TRUE(get_update_configure()->find_item_by_host("/opt/a/bin/a"));
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->guard, 1);
    EXPECT_TRUE(get_update_service()->find_service(1));
    EXPECT_FALSE(get_update_service()->find_service(2));
    EXPECT_EQ(stranger.probes() + unknown.probes(), 0u) << "nothing is guarded for them";

    const std::string stranger_refused = "[ERROR]: Command refused, its sender is neither root "
                                         "nor the daemon's user:";
    const std::string from_stranger = ",from:127.0.0.1:" + std::to_string(stranger.port());
    // The stranger's port is remembered as refused: its later commands need no lookup.
    const std::vector<std::string> expected = {
        stranger_refused + "5915,program:/opt/s/bin/s" + from_stranger + ",uid:65534",
        stranger_refused + "5917,program:/opt/a/bin/a" + from_stranger + ",uid:65534",
        stranger_refused + "5919,program:/opt/a/bin/a" + from_stranger + ",uid:65534",
        "[ERROR]: Command refused:5915,program:/opt/u/bin/u,from:127.0.0.1:" +
            std::to_string(unknown.port()) + ",rule:no socket on the port"};
    std::vector<std::string> refusals;
    // rfind with position 0 tests whether the line starts with the text. Both kinds of refusal
    // begin this way, so the order between them is compared too.
    for (const std::string& line : log.problems())
        if (line.rfind("[ERROR]: Command refused", 0) == 0)
            refusals.push_back(line);
    EXPECT_EQ(refusals, expected);
    // One lookup for each of the two ports; the stranger's second and third commands rest on the
    // verdict of its first.
    EXPECT_EQ(lookups, 2) << "a refusal is remembered";
}

TEST_F(ServiceBed, ADatagramOfCommandsNeedsOneLookupAndOneWhoseLookupDoesNotFitWaitsForIt)
{
    Program program(peers_io);
    sockets[program.port()] = {{boost::asio::ip::make_address("0.0.0.0"), program.port(), 0, 1}};
    fake_sockets();
    sender_lookup_share = 0.001; // a lookup of a millisecond costs a second
    start_update(family);

    program.register_items({item_json("/opt/a/bin/a", 9, 1), item_json("/opt/b/bin/b", 9, 1),
                            item_json("/opt/c/bin/c", 9, 1)},
                           service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 3; }));
    EXPECT_EQ(lookups, 1) << "one for the datagram of three";
    // Comes in a datagram of its own, after the earlier lookup was used. With so small a share of
    // time it has to wait, and being answered in the end shows that it was put off and not
    // dropped.
    program.register_item(item_json("/opt/d/bin/d", 9, 1), service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 4; }));
    EXPECT_EQ(lookups, 2) << "it waited for its lookup";
    for (const Command& answer : program.answers())
        EXPECT_EQ(answer->result(), VMR_CMD_EXEC_OK);
    EXPECT_TRUE(get_update_configure()->find_item_by_host("/opt/d/bin/d"));
}

TEST_F(ServiceBed, CommandsThatComeTogetherShareOneWriteAndAreAnsweredOnceItHoldsThem)
{
    Program program(peers_io);
    start_update(family);
    // Writes made up to here are taken as the base, so that the test counts those of its
    // registrations alone.
    const std::size_t writes = get_update()->items_commit().writes();
    const std::vector<std::string> items = {item_json("/opt/a/bin/a", 9, 1),
                                            item_json("/opt/b/bin/b", 9, 1),
                                            item_json("/opt/c/bin/c", 9, 1)};
    std::string file_at_first_answer;
    ASSERT_TRUE(run_until([&] { return get_update()->items_commit().writes() == writes; }));
    program.register_items(items, service_port());
    // The condition also stores the file's text in the first turn that finds an answer. All three
    // hosts must be in it even if just one answer has come, which shows that the write went ahead
    // of them.
    ASSERT_TRUE(run_until([&] {
        if (program.answers().empty())
            return false;
        if (file_at_first_answer.empty())
            file_at_first_answer = test_support::read_file(folder / "items.json");
        return program.answers().size() == 3;
    }));
    EXPECT_EQ(get_update()->items_commit().writes(), writes + 1) << "one write for the three";
    for (const char* host : {"/opt/a/bin/a", "/opt/b/bin/b", "/opt/c/bin/c"})
        EXPECT_NE(file_at_first_answer.find(host), std::string::npos)
            << host << ": answered only once the file held it";

    // The same items under new exchangeids, so these are commands in their own right and not
    // repeats. They are answered although no write follows.
    program.register_items(items, service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 6; }));
    EXPECT_EQ(get_update()->items_commit().writes(), writes + 1) << "nothing changed: no write";
}

TEST_F(ServiceBed, ACopyOfARegistrationWithItsChannelRaisedGetsTheFirstsAnswerAndIsNotCarriedOut)
{
    const wire_test::LogCapture log;
    Program program(peers_io);
    start_update(family, {item_json("/opt/a/bin/a", 9, 1)});
    Command first = boost::make_shared<ExchangeCommand>();
    first->set_action(ACTION_UPSERVICE_REGHOST);
    // Set by hand, so that the copy below can carry the same id.
    first->set_exchangeid(4242);
    first->set_data(item_json("/opt/a/bin/a", 9, 1, 9000));
    program.peer.send_commands({first}, loopback(service_port()));
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 1; }));
    // The program did not see its answer in time, and sends the command again.
    Command copy = boost::make_shared<ExchangeCommand>(*first);
    // The raised channel with everything else unchanged is what marks a repeat.
    copy->set_channel(1);
    Command other = boost::make_shared<ExchangeCommand>(*first); // the same exchangeid
    // Shares the exchangeid with the first but has other data, so the id alone must not make it
    // count as a copy.
    other->set_data(item_json("/opt/b/bin/b", 9, 1));
    program.peer.send_commands({copy, other}, loopback(service_port()));
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 3; }));
    for (const Command& answer : program.answers()) {
        EXPECT_EQ(answer->result(), VMR_CMD_EXEC_OK);
        EXPECT_EQ(answer->data(), "ok");
    }
    EXPECT_TRUE(get_update_configure()->find_item_by_host("/opt/b/bin/b"))
        << "another command under the same exchangeid is carried out";
    // Registering an item that the file already holds logs this warning once. A copy that was
    // carried out would log it a second time.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[WARNING]: do_reghost but it was already guard:/opt/a/bin/a"),
              1)
        << "the copy was not carried out";
}

TEST_F(ServiceBed, CopiesThatWaitedForTheFirstsAnswerAreToldByOneMoreAnswerInAll)
{
    Program program(peers_io);
    start_update(family, {});
    Command first = boost::make_shared<ExchangeCommand>();
    first->set_action(ACTION_UPSERVICE_REGHOST);
    first->set_exchangeid(77);
    first->set_data(item_json("/opt/a/bin/a", 9, 1));
    std::vector<Command> datagram = {first};
    // Three repeats with channels 1 to 3 travel in the same datagram as the first, so they arrive
    // before it can have been answered.
    for (int channel = 1; channel <= 3; ++channel) {
        datagram.push_back(boost::make_shared<ExchangeCommand>(*first));
        datagram.back()->set_channel(channel);
    }
    // The copies come before the first's answer, which waits for the items' write.
    program.peer.send_commands(datagram, loopback(service_port()));
    // One answer is for the first command and one stands for all three copies. The 100 ms that
    // follow leave time for a third to turn up, which would be an error.
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 2; }));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(program.answers().size(), 2u);
}

TEST_F(ServiceBed, ARefusalIsNeverHandedOnToACopyWhichIsCheckedAgainByTheNextLookup)
{
    Program program(peers_io);
    const unsigned short port = program.port();
    const UdpSocketRow own{boost::asio::ip::make_address("127.0.0.1"), port, 0, 1};
    const UdpSocketRow beside{boost::asio::ip::make_address("127.0.0.2"), port, 65534, 2};
    // Another user's socket beside the program's sent the program's own registration under
    // its address first, and the program's copy came while that one waited.
    sockets[port] = {own, beside};
    fake_sockets();
    // Short enough to run out during a wait, so the copy can be looked up again.
    sender_refusal_memory = std::chrono::milliseconds(300);
    start_update(family);
    Command first = boost::make_shared<ExchangeCommand>();
    first->set_action(ACTION_UPSERVICE_REGHOST);
    first->set_exchangeid(5);
    first->set_data(item_json("/opt/a/bin/a", port, 2));
    Command copy = boost::make_shared<ExchangeCommand>(*first);
    copy->set_channel(1);
    program.peer.send_commands({first, copy}, loopback(service_port()));
    // Stops as soon as the first lookup has seen both sockets. Changing the map earlier would let
    // the first command through and leave nothing to test.
    ASSERT_TRUE(run_until([&] { return lookups == 1; }));
    sockets[port] = {own}; // the other user's socket is closed
    // The first answer to arrive is already the acceptance: the refusal was not sent to the
    // program while its copy was waiting.
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 1; }));
    EXPECT_EQ(program.answers()[0]->result(), VMR_CMD_EXEC_OK)
        << "the copy was looked at again, not told of the refusal";
    EXPECT_TRUE(get_update_configure()->find_item_by_host("/opt/a/bin/a"));
    EXPECT_EQ(lookups, 2) << "once the refusal remembered for the port was over";

    // Refused with no copy waiting: a copy sent later is looked at afresh.
    sockets[port] = {own, beside};
    Command later = boost::make_shared<ExchangeCommand>(*first);
    // A new exchangeid makes this a separate command. Its interval of 9000 differs from the
    // registered 18000, so the item shows whether it was carried out.
    later->set_exchangeid(6);
    later->set_data(item_json("/opt/a/bin/a", port, 2, 9000));
    program.peer.send_commands({later}, loopback(service_port()));
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 2; }));
    EXPECT_EQ(program.answers()[1]->result(), VMR_JSON_PARSER_FAILED);
    sockets[port] = {own};
    // Outlasts the 300 ms for which the refusal of the port is remembered, so the copy gets a
    // lookup of its own.
    run_for(std::chrono::milliseconds(350));
    later->set_channel(1);
    program.peer.send_commands({later}, loopback(service_port()));
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 3; }));
    EXPECT_EQ(program.answers()[2]->result(), VMR_CMD_EXEC_OK);
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->interval, 9000);
}

TEST_F(ServiceBed, WithTheProgramRuleACommandIsTakenOnlyFromTheProgramItNamesOnItsOwnPort)
{
    const wire_test::LogCapture log;
    Program program(peers_io);
    const unsigned short port = program.port();
    // Inode 71 links the two fakes: the lookup reports it for the port, and the program search
    // expects to be handed it.
    sockets[port] = {{boost::asio::ip::make_address("127.0.0.1"), port, 0, 71}};
    fake_sockets();
    program_check = 1;
    forceguard = 0;
    // A process holding the port's socket runs /opt/a/bin/a.
    std::vector<std::string> searched;
    // Notes each path searched for and agrees to one program holding inode 71. The reason is
    // filled in every time but should reach the log only when the search says no.
    program_search = [&searched](const std::string& path, const std::vector<ino_t>& held,
                                 std::string& reason) {
        searched.push_back(path);
        reason = "no process of the program";
        return path == "/opt/a/bin/a" && held == std::vector<ino_t>{71};
    };
    start_update(family, {item_json("/opt/a/bin/a", port, 3)});
    std::string other_kind = item_json("/opt/a/bin/a", port, 3);
    // The quote before sid is part of the search, so the osid field, which comes earlier in the
    // text, is not hit.
    other_kind.replace(other_kind.find("\"sid\":1"), 7, "\"sid\":2");

    // In order: the program's own item with a new interval, then a port that is not the sender's,
    // another sid, and a program that the search does not find. The first alone is accepted.
    const std::vector<std::string> registrations = {item_json("/opt/a/bin/a", port, 3, 9000),
                                                    item_json("/opt/a/bin/a", 9, 3), other_kind,
                                                    item_json("/opt/b/bin/b", port, 3)};
    // Sent one at a time, each after the answer to the one before, so answer n belongs to
    // registration n.
    for (std::size_t n = 0; n < registrations.size(); ++n) {
        program.register_item(registrations[n], service_port());
        ASSERT_TRUE(run_until([&] { return program.answers().size() == n + 1; }));
    }
    const std::vector<Command> answers = program.answers();
    EXPECT_EQ(answers[0]->result(), VMR_CMD_EXEC_OK);
    for (std::size_t n = 1; n < answers.size(); ++n)
        EXPECT_EQ(answers[n]->result(), VMR_JSON_PARSER_FAILED) << n;
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->interval, 9000);
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->sid, 1);
    EXPECT_FALSE(get_update_configure()->find_item_by_host("/opt/b/bin/b"));

    program.send(ACTION_UPSERVICE_STOPGUARD, "/opt/b/bin/b", service_port());
    program.send(ACTION_UPSERVICE_STOPGUARD, "/opt/a/bin/a", service_port());
    // The removal is sent only once the guard has gone from 3 to 1; the condition reads the item
    // through its pointer, so it must still be there.
    ASSERT_TRUE(run_until(
        [&] { return get_update_configure()->find_item_by_host("/opt/a/bin/a")->guard == 1; }));
    program.send(ACTION_UPSERVICE_REMOVESOFT, "/opt/a/bin/a", service_port());
    ASSERT_TRUE(
        run_until([&] { return !get_update_configure()->find_item_by_host("/opt/a/bin/a"); }));
    // Five searches: the registrations of a and b, the refused stop of b, then the stop and the
    // removal of a. The registrations with the wrong port and the wrong sid left no entry.
    EXPECT_EQ(searched, (std::vector<std::string>{"/opt/a/bin/a", "/opt/b/bin/b", "/opt/b/bin/b",
                                                  "/opt/a/bin/a", "/opt/a/bin/a"}))
        << "the port and the kind are looked at before any search";

    // With the colon the prefix leaves out the other kind of refusal, which goes on with a comma,
    // so what is compared is the program rule's own lines.
    const std::string refused = "[ERROR]: Command refused:";
    const std::string from = ",from:127.0.0.1:" + std::to_string(port) + ",rule:";
    const std::vector<std::string> expected = {
        refused + "5915,program:/opt/a/bin/a" + from + "port is not the sender's",
        refused + "5915,program:/opt/a/bin/a" + from + "sid or osid is not the program's",
        refused + "5915,program:/opt/b/bin/b" + from + "no process of the program",
        refused + "5917,program:/opt/b/bin/b" + from + "no process of the program"};
    std::vector<std::string> refusals;
    for (const std::string& line : log.problems())
        if (line.rfind(refused, 0) == 0)
            refusals.push_back(line);
    EXPECT_EQ(refusals, expected);
}

TEST_F(ServiceBed, ARegistrationThatChangesOnlyTheVersionNeedsNoWalkButASocketThatMayVouch)
{
    const wire_test::LogCapture log;
    Program program(peers_io);
    const unsigned short port = program.port();
    sockets[port] = {{boost::asio::ip::make_address("127.0.0.1"), port, 0, 71}};
    fake_sockets();
    program_check = 1;
    std::vector<std::string> searched;
    // Says no to everything, so a registration that is accepted here cannot have gone through a
    // search.
    program_search = [&searched](const std::string& path, const std::vector<ino_t>&,
                                 std::string&) {
        searched.push_back(path);
        return false;
    };
    start_update(family, {item_json("/opt/a/bin/a", port, 3)});
    // Swaps the five characters of the version and leaves the rest of the item as registered, so
    // the service sees no other difference.
    const auto with_version = [&](const char* version) {
        std::string text = item_json("/opt/a/bin/a", port, 3);
        return text.replace(text.find("10014"), 5, version);
    };
    program.register_item(with_version("10015"), service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 1; }));
    EXPECT_EQ(program.answers()[0]->result(), VMR_CMD_EXEC_OK) << "only the version: no walk";
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->ver, 10015);

    // Root's socket on the program's port is now connected elsewhere, as a name lookup's.
    sockets[port][0].remote_address = boost::asio::ip::make_address("127.0.0.53");
    sockets[port][0].remote_port = 53;
    // One registration differs in the version alone and the other in the interval. Both must fail
    // on the socket, so the short way for a new version does not skip that rule.
    program.register_item(with_version("1"), service_port());
    program.register_item(item_json("/opt/a/bin/a", port, 3, 9000), service_port());
    ASSERT_TRUE(run_until([&] { return program.answers().size() == 3; }));
    const std::vector<Command> answers = program.answers();
    EXPECT_EQ(answers[1]->result(), VMR_JSON_PARSER_FAILED);
    EXPECT_EQ(answers[2]->result(), VMR_JSON_PARSER_FAILED);
    // The version stays at the 10015 accepted before and the interval at the 18000 of the file.
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->ver, 10015);
    EXPECT_EQ(get_update_configure()->find_item_by_host("/opt/a/bin/a")->interval, 18000);
    EXPECT_TRUE(searched.empty()) << "no walk for any";
    const std::string refused = "[ERROR]: Command refused:5915,program:/opt/a/bin/a,from:127.0.0.1:" +
                                std::to_string(port) +
                                ",rule:the port's sockets are connected elsewhere";
    const std::vector<std::string> problems = log.problems();
    // Both registrations give the same line, so it is counted and not merely looked for.
    EXPECT_EQ(std::count(problems.begin(), problems.end(), refused), 2);
}
