/*
 * Exercises the UDP exchange engine over real sockets on one machine, with the engine and a
 * scripted peer sharing one io_service. A send or an arriving datagram is worked off while
 * run_until turns that loop, so a test sends first, then runs the loop until its condition holds
 * or the seconds run out. A condition that stays false turns run_until into a plain wait, used
 * before checking that nothing more happened. Outcomes are read from three places: the Completion
 * of a request, the commands the peer received, and the captured log.
 */
#include "LoopbackPeer.hpp"
#include "WireTestUtil.hpp"

#include "exchange/CommandCipher.hpp"
#include "exchange/SimpleUdpCommonClient0.hpp"
#include "log/RepeatedLines.hpp"
#include "log/StatusCodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <ifaddrs.h>
#include <netinet/in.h>

using namespace orvantis;
using boost::asio::ip::udp;

namespace {

// A shared pointer, so EXPECT_EQ on two Commands compares addresses: it checks that a completion
// hands back the very object that was sent, not an equal copy.
typedef boost::shared_ptr<ExchangeCommand> Command;

// The engine over a socket on an ephemeral port, recording what reaches on_command.
class TestClient : public SimpleUdpCommonClient0 {
public:
    // With takes_commands left false, on_command declines whatever reaches it and stores nothing.
    // The flood test relies on that to get its "Not handled command" lines, while tests that
    // inspect arriving commands pass true.
    explicit TestClient(boost::asio::io_service& io_service, bool takes_commands = false)
        : SimpleUdpCommonClient0(io_service), takes_commands_(takes_commands)
    {
    }
    bool bind_loopback_any()
    {
        sender_endpoint_ = udp::endpoint(boost::asio::ip::address_v4::any(), 0);
        return open_and_bind();
    }
    // Has a meaning only after bind_loopback_any succeeded, since local_endpoint throws on a
    // socket that is not open. It is how the peer learns the port the system chose.
    unsigned short port() { return socket().local_endpoint().port(); }
    bool on_command(const Command& command) override
    {
        if (!takes_commands_)
            return false;
        commands.push_back(command);
        return true;
    }
    // Kept in the order of arrival, which the ordering tests compare index by index.
    std::vector<Command> commands;

private:
    bool takes_commands_;
};

// Records how a request ended. The initial code of -1 differs from the success code 0, so a
// completion that was not called cannot pass for a good one, and calls reveals a second completion
// of the same request.
struct Completion {
    int calls = 0;
    int code = -1;
    Command command;
    ExchangeCallback callback()
    {
        // The function keeps the raw address of this Completion. The object must therefore stay
        // where it is and outlive any call of the callback, which is why tests that need many of
        // them size their vector once, before taking the first callback.
        return [this](int c, const Command& reply) {
            ++calls;
            code = c;
            command = reply;
        };
    }
};

Command make_command(int action, const std::string& data = std::string())
{
    Command command = boost::make_shared<ExchangeCommand>();
    command->set_action(action);
    // An empty string leaves the data field unset instead of setting it to an empty value.
    if (!data.empty())
        command->set_data(data);
    return command;
}

std::size_t count_action(const std::vector<Command>& commands, int action)
{
    // Lets a test count one kind of request when others reach the same peer, where the size of the
    // whole list would mix them.
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(),
                      [action](const Command& command) { return command->action() == action; }));
}

udp::endpoint loopback(unsigned short port)
{
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Short retry periods: the rules are the same at any length.
const std::chrono::milliseconds TICK(20);

// The frame of command with its body in clear, whatever its action says.
std::vector<unsigned char> clear_frame(const Command& command)
{
    // Builds the frame by hand because the parser's own packing decides by the action whether to
    // encipher, and a test needs the clear form of a command that would go enciphered.
    const std::string body = command->SerializeAsString();
    std::vector<unsigned char> frame(8);
    const std::uint32_t head[2] = {ExchangeCommandParser::LUCK_CLEAR,
                                   static_cast<std::uint32_t>(body.size())};
    // Writes the two header words lowest byte first: byte i comes from word i / 4, shifted right
    // by 8 * (i % 4). For a body of 300 bytes the second word is 0x0000012C, so bytes 4 to 7
    // become 2C, 01, 00, 00.
    for (int i = 0; i < 8; ++i)
        frame[i] = static_cast<unsigned char>(head[i / 4] >> (8 * (i % 4)));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

class ExchangeTest : public ::testing::Test {
protected:
    // Runs before the body of each test, so the key is in place before an engine or a peer packs
    // or reads its first frame.
    void SetUp() override { set_command_key("throwaway exchange test key"); }
    // A fixture member outlives the locals of the test body, so the sockets of peers and clients
    // are destroyed while their io_service still exists. Several tests also go on running it after
    // their client is gone.
    boost::asio::io_service io_service;
};

} // namespace

// With a limit of 4 the peer sees six datagrams: the first send, which carries no channel, and
// five re-sends numbered 1 to 5 in it. Only after those does the completion run, with the time-out
// code and the request itself as its command.
TEST_F(ExchangeTest, UnansweredRequestIsSentSixTimesThenCompletedOnceWithATimeOut)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(TICK, 4);
    Completion completion;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 completion.callback());

    ASSERT_TRUE(run_until(io_service, [&] { return completion.calls > 0; }, 5));
    EXPECT_EQ(completion.code, VMR_CMD_EXEC_TIMEOUT);
    EXPECT_EQ(completion.command->action(), ACTION_UPSERVICE_GUARD);
    EXPECT_EQ(client.pending_count(), 0u);
    ASSERT_EQ(peer.received.size(), 6u);
    EXPECT_FALSE(peer.received[0]->has_channel());
    for (unsigned n = 1; n < 6; ++n)
        EXPECT_EQ(peer.received[n]->channel(), n);
    EXPECT_NE(peer.received[0]->exchangeid(), 0u);
    for (const Command& copy : peer.received) {
        // The session id, exchange id and order are stamped once per request, so the copies differ
        // in the channel alone.
        EXPECT_EQ(copy->sessionid(), 1u);
        EXPECT_EQ(copy->exchangeid(), peer.received[0]->exchangeid()) << "re-sends keep it";
        EXPECT_EQ(copy->order(), peer.received[0]->order());
    }

    // A reply after the give-up finds no request and completes nothing.
    peer.send_commands({peer.received[0]}, loopback(client.port()));
    // Nothing is expected to happen, so the loop simply runs for 0.1 s to give the late reply time
    // to arrive before the count of calls is checked again.
    run_until(io_service, [] { return false; }, 0.1);
    EXPECT_EQ(completion.calls, 1);
}

TEST_F(ExchangeTest, ReplyIsMatchedByExchangeIdAndLeavesTheTableBeforeItsCompletion)
{
    LoopbackPeer peer(io_service);
    peer.set_responder([](const Command& request) {
        // Copying the request carries its exchange id into the reply, and that id is what the
        // engine matches on. A reply built from scratch would find no pending request.
        Command reply = boost::make_shared<ExchangeCommand>(*request);
        reply->set_result(0);
        reply->set_data("pong");
        return reply;
    });
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(3, 4);
    // 99 is a value the table cannot have here with a single request, so reading 0 later proves
    // both that the completion ran and that the entry had been removed before it. A completion may
    // therefore send a new request without meeting its own old entry.
    std::size_t pending_in_completion = 99;
    Command reply;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 [&](int code, const Command& answer) {
                                     EXPECT_EQ(code, 0);
                                     pending_in_completion = client.pending_count();
                                     reply = answer;
                                 });
    ASSERT_TRUE(run_until(io_service, [&] { return reply != nullptr; }, 5));
    EXPECT_EQ(pending_in_completion, 0u);
    EXPECT_EQ(reply->data(), "pong");
    EXPECT_EQ(peer.received.size(), 1u);
}

TEST_F(ExchangeTest, CommandWithoutCompletionKeepsItsExchangeIdAndIsStampedAfresh)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(TICK, 4);
    Command answer = make_command(ACTION_UPSERVICE_ECHO, "same");
    // An answer to someone else's request has to carry that request's exchange id, so the engine
    // must leave 77 as it is. The session id is still its own: the two sends get 1 and 2, and the
    // second command, given no id, goes out without one.
    answer->set_exchangeid(77);
    client.send_exchange_command(answer, peer.endpoint());
    client.send_exchange_command(make_command(ACTION_UPSERVICE_ECHO), peer.endpoint());
    ASSERT_TRUE(run_until(io_service, [&] { return peer.received.size() >= 2; }, 5));
    EXPECT_EQ(peer.received[0]->exchangeid(), 77u);
    EXPECT_EQ(peer.received[0]->sessionid(), 1u);
    EXPECT_FALSE(peer.received[1]->has_exchangeid());
    EXPECT_EQ(peer.received[1]->sessionid(), 2u);
    EXPECT_EQ(client.pending_count(), 0u);
    // 0.15 s is more than seven periods of 20 ms, long enough for a re-send to show if the
    // commands had been entered in the table of pending requests.
    run_until(io_service, [] { return false; }, 0.15);
    EXPECT_EQ(peer.received.size(), 2u) << "a command without a completion is never re-sent";
}

TEST_F(ExchangeTest, TwoFramesInOneDatagramArriveInOrder)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service, true);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(3, 4);
    // Both commands are handed over in one call and travel in one datagram, so the order seen by
    // on_command depends on the engine reading the frames from front to back, not on the network.
    peer.send_commands({make_command(ACTION_UPSERVICE_ECHO, "first"),
                        make_command(ACTION_UPSERVICE_REGHOST, "second")},
                       loopback(client.port()));
    ASSERT_TRUE(run_until(io_service, [&] { return client.commands.size() >= 2; }, 5));
    EXPECT_EQ(client.commands[0]->data(), "first");
    EXPECT_EQ(client.commands[1]->data(), "second");
}

TEST_F(ExchangeTest, TheRequestEvictedAtTheLimitIsCompletedAsATimeOut)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(30, 4);
    // One more than the table holds, so the last request pushes out the oldest, completions[0].
    // The vector gets its full size here because each callback points into it, and growing it
    // later would move the elements.
    std::vector<Completion> completions(SimpleUdpExchangeProcesser::PENDING_LIMIT + 1);
    std::vector<Command> sent;
    for (Completion& completion : completions) {
        sent.push_back(make_command(ACTION_UPSERVICE_GUARD));
        client.send_exchange_command(sent.back(), peer.endpoint(), completion.callback());
    }
    ASSERT_TRUE(run_until(io_service, [&] { return completions[0].calls > 0; }, 5));
    EXPECT_EQ(completions[0].code, VMR_CMD_EXEC_TIMEOUT);
    // The same pointer, which shows that the evicted request is the first one sent; the table then
    // stays exactly at its limit and the others go on waiting.
    EXPECT_EQ(completions[0].command, sent[0]);
    EXPECT_EQ(client.pending_count(), SimpleUdpExchangeProcesser::PENDING_LIMIT);
    for (std::size_t i = 1; i < completions.size(); ++i)
        EXPECT_EQ(completions[i].calls, 0);
}

// The completion is declared outside the inner scope so that a call made after the client's end
// would be counted, not written into a dead object. The loop runs on for 0.15 s because handlers
// of the closed socket and timer may still be queued, and none of them may reach the callback.
TEST_F(ExchangeTest, DestroyingTheEngineWithRequestsPendingCallsNothing)
{
    LoopbackPeer peer(io_service);
    Completion completion;
    {
        TestClient client(io_service);
        ASSERT_TRUE(client.bind_loopback_any());
        client.start_exchange(TICK, 4);
        client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                     completion.callback());
    }
    run_until(io_service, [] { return false; }, 0.15);
    EXPECT_EQ(completion.calls, 0);
}

TEST_F(ExchangeTest, ASendErrorFailsOnlyItsOwnRequest)
{
    LoopbackPeer peer(io_service);
    peer.set_responder([](const Command& request) { return request; });
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(TICK, 1);
    Completion refused;
    Completion answered;
    // Sending to the broadcast address without permission fails at once.
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD),
                                 udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9),
                                 refused.callback());
    // Lets the failing send finish before the second request is made, so the test shows that the
    // socket goes on working after an error. The refused request is not completed by the error
    // itself: it stays pending and ends through its time-out.
    run_until(io_service, [] { return false; }, 0.02);
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 answered.callback());
    ASSERT_TRUE(run_until(io_service, [&] { return answered.calls > 0; }, 5));
    EXPECT_EQ(answered.code, 0);
    ASSERT_TRUE(run_until(io_service, [&] { return refused.calls > 0; }, 5));
    EXPECT_EQ(refused.code, VMR_CMD_EXEC_TIMEOUT);
}

TEST_F(ExchangeTest, AReplyToALoopbackRequestFromElsewhereIsDropped)
{
    std::string outside;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i && outside.empty(); i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that is tested before the
            // family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            const boost::asio::ip::address_v4 address(
                ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
            if (!address.is_loopback())
                outside = address.to_string();
        }
        freeifaddrs(interfaces);
    }
    if (outside.empty())
        GTEST_SKIP() << "no address outside the loopback on this machine";

    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(30, 4);
    Completion completion;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 completion.callback());
    ASSERT_TRUE(run_until(io_service, [&] { return !peer.received.empty(); }, 5));

    // Binding to the outside address makes it the source of the datagram. The frame is packed from
    // the received request, so its exchange id is right and only the sender's address speaks
    // against it.
    udp::socket stranger(io_service,
                         udp::endpoint(boost::asio::ip::make_address(outside), 0));
    std::vector<unsigned char> frame;
    ExchangeCommandParser packer;
    packer.pack_frame(peer.received[0], frame);
    stranger.send_to(boost::asio::buffer(frame),
                     udp::endpoint(boost::asio::ip::make_address(outside), client.port()));
    run_until(io_service, [] { return false; }, 0.1);
    EXPECT_EQ(completion.calls, 0);
    // The dropped reply must leave the request in the table; otherwise the true reply sent next
    // from the loopback would find nothing to complete.
    EXPECT_EQ(client.pending_count(), 1u);

    peer.send_commands({peer.received[0]}, loopback(client.port()));
    ASSERT_TRUE(run_until(io_service, [&] { return completion.calls > 0; }, 5));
    EXPECT_EQ(completion.code, 0);
}

TEST_F(ExchangeTest, AClearReplyNeverCompletesARequestThatWentEnciphered)
{
    const wire_test::LogCapture log;
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(std::chrono::seconds(30), 4);
    Completion ciphered, clear;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 ciphered.callback());
    // Action 8000 goes out in clear, unlike the guard request, so the two requests differ in just
    // what the rule looks at. Both then get their reply in clear.
    client.send_exchange_command(make_command(8000), peer.endpoint(), clear.callback());
    ASSERT_TRUE(run_until(io_service, [&] { return peer.received.size() >= 2; }, 5));

    for (const Command& request : peer.received)
        peer.send_bytes(clear_frame(request), loopback(client.port()));
    ASSERT_TRUE(run_until(io_service, [&] { return clear.calls > 0; }, 5));
    // The clear reply to the enciphered request was sent first, and this extra turn of the loop
    // leaves time for a wrong completion to show.
    run_until(io_service, [] { return false; }, 0.05);
    EXPECT_EQ(clear.code, 0) << "what went in clear may come back in clear";
    EXPECT_EQ(ciphered.calls, 0);
    EXPECT_EQ(client.pending_count(), 1u) << "the enciphered request still waits";
    const std::vector<std::string> problems = log.problems();
    ASSERT_EQ(problems.size(), 1u);
    // rfind with position 0 can match at the start of the string alone, so this is a test of the
    // prefix. The port that follows it changes from run to run.
    EXPECT_EQ(problems[0].rfind(
                  "[WARNING]: Drop clear reply to an enciphered request from:127.0.0.1:", 0),
              0u);

    // The same command, now packed by the peer in the usual way, completes the request: the
    // earlier drop did not use it up.
    peer.send_commands({peer.received[0]}, loopback(client.port()));
    ASSERT_TRUE(run_until(io_service, [&] { return ciphered.calls > 0; }, 5));
    EXPECT_EQ(ciphered.code, 0);
}

TEST_F(ExchangeTest, ADatagramGivesAtMost200FramesAndAFloodOfThemAFewLines)
{
    const wire_test::LogCapture log;
    get_logger()->set_level(LOG_NOTIFY);
    LoopbackPeer peer(io_service);
    TestClient engine(io_service);
    TestClient taker(io_service, true);
    // Two engines take the same datagram: taker accepts commands, so its list shows how many
    // frames were read, while engine declines them, so its log shows how a flood of unhandled ones
    // is limited.
    ASSERT_TRUE(engine.bind_loopback_any() && taker.bind_loopback_any());
    engine.start_exchange(std::chrono::seconds(30), 4);
    taker.start_exchange(std::chrono::seconds(30), 4);
    // Frames of one byte, a body that reads as an empty command: 7278 of them fill a datagram.
    std::vector<unsigned char> datagram;
    // Each frame is 9 bytes, 8 of header and a body of length 1. 7278 * 9 = 65502 still fits the
    // 65507 bytes a UDP datagram over IPv4 can carry, and one more frame would make 65511.
    for (int i = 0; i < 7278; ++i) {
        const unsigned char frame[] = {0x03, 0x68, 0x86, 0x48, 1, 0, 0, 0, 0};
        datagram.insert(datagram.end(), frame, frame + sizeof frame);
    }
    peer.send_bytes(datagram, loopback(taker.port()));
    ASSERT_TRUE(run_until(io_service, [&] { return taker.commands.size() >= 200; }, 5));
    for (int n = 0; n < 3; ++n)
        peer.send_bytes(datagram, loopback(engine.port()));
    run_until(io_service, [] { return false; }, 0.1);
    // Checked after a further wait, so a frame read beyond the limit would have been counted by
    // now.
    EXPECT_EQ(taker.commands.size(), SimpleUdpExchangeProcesser::FRAME_LIMIT);

    const std::vector<std::string> lines = log.lines();
    EXPECT_LE(lines.size(), 12u);
    const auto count = [&lines](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(), [&start](const std::string& line) {
            return line.rfind(start, 0) == 0;
        });
    };
    // The three datagrams sent to engine give 3 * 200 = 600 unhandled commands, yet the limiter
    // lets through just its quota for one second. The line on the dropped rest comes once per
    // datagram: one from taker and three from engine make 4.
    EXPECT_EQ(count("[WARNING]: Not handled command:"), LogLimiter::LINES_PER_SECOND);
    EXPECT_EQ(count("[WARNING]: Drop the rest of a datagram after 200 frames from:127.0.0.1:"), 4);
    EXPECT_EQ(count("[ERROR]"), 0) << "no line is computed for a level below the threshold";
}

TEST_F(ExchangeTest, ADroppedRequestIsCompletedEvenWhenTheExchangeIsGoneBeforeItsTurn)
{
    LoopbackPeer peer(io_service);
    Completion refused;
    {
        TestClient client(io_service);
        ASSERT_TRUE(client.bind_loopback_any());
        client.start_exchange(std::chrono::seconds(30), 4);
        // A source that fails leaves the request without an exchange id, so it is refused during
        // the send and its completion is queued on the io_service. The client is destroyed before
        // the loop first runs, so that queued call must not depend on the engine. Requests already
        // pending behave the other way: they end with the engine, without a call.
        client.set_random_source([](std::uint32_t&) { return false; });
        client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                     refused.callback());
    }
    run_until(
        io_service, [&] { return refused.calls > 0; }, 5);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.code, VMR_CMD_EXEC_TIMEOUT);
}

TEST_F(ExchangeTest, WaitingDatagramsAreTakenInOrderAndOtherHandlersRunBetweenTurns)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service, true);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(std::chrono::seconds(30), 4);
    // More than three full drains, so the engine needs at least four turns to empty the socket.
    // All the commands are sent before the loop runs, which makes them wait together.
    const std::size_t count = 3 * SimpleUdpExchangeProcesser::DRAIN_LIMIT + 5;
    for (std::size_t n = 0; n < count; ++n)
        peer.send_commands({make_command(ACTION_UPSERVICE_ECHO, std::to_string(n))},
                           loopback(client.port()));
    // Another handler of the loop notes how many commands had arrived at each of its turns.
    std::vector<std::size_t> turns;
    // The handler posts itself again until all commands have arrived, so it stands in the queue
    // beside the engine's own handler. It is held in a boost::function because a lambda cannot
    // name itself.
    boost::function<void()> note = [&] {
        turns.push_back(client.commands.size());
        if (client.commands.size() < count)
            io_service.post(note);
    };
    io_service.post(note);
    ASSERT_TRUE(run_until(io_service, [&] { return client.commands.size() == count; }, 5));
    for (std::size_t n = 0; n < count; ++n)
        EXPECT_EQ(client.commands[n]->data(), std::to_string(n));
    // The difference between neighbouring notes is what the engine took in between. If it read on
    // until the socket was empty, one difference would exceed the limit and other handlers of the
    // loop would starve.
    for (std::size_t n = 1; n < turns.size(); ++n)
        EXPECT_LE(turns[n] - turns[n - 1], SimpleUdpExchangeProcesser::DRAIN_LIMIT);
}

TEST_F(ExchangeTest, ASendOnAClosedSocketIsLoggedAsAFailedSend)
{
    const wire_test::LogCapture log;
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(std::chrono::seconds(30), 4);
    client.stop();
    // The command has no completion, so the log is the one place where the failed send can be
    // seen. The warning is awaited through the loop, since it need not be written inside the call.
    client.send_exchange_command(make_command(ACTION_UPSERVICE_ECHO), peer.endpoint());
    const auto failed = [&log] {
        for (const std::string& line : log.problems())
            if (line.rfind("[WARNING]: Exchange send failed,code:", 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(run_until(io_service, failed, 5));
    EXPECT_TRUE(peer.received.empty());
}

TEST(ExchangeDummyCallback, LogsFailuresOtherThanADeferredOne)
{
    // One row of the table: the code given to the callback, whether a command comes with it and
    // that command's result, and the status text expected in the log. An empty text means that no
    // line may be written.
    struct Case {
        int code;
        bool with_command;
        int result; // of the command passed
        const char* line;
    };
    const std::string failed = "[INFO]: Received dummy callback failed:";
    // With code 0 the command's result decides, and a result without a status of its own, such as
    // 100000, gets the text of the unknown error. The deferred status is silent in either place.
    const Case cases[] = {
        {VMR_CMD_EXEC_OK, true, VMR_CMD_EXEC_OK, ""},
        {VMR_CMD_EXEC_OK, true, VMR_DIFFERED_CALLBACK, ""},
        {VMR_CMD_EXEC_OK, true, VMR_JSON_PARSER_FAILED, get_status_message(VMR_JSON_PARSER_FAILED)},
        {VMR_CMD_EXEC_OK, true, 100000, get_status_message(VMR_ORV_UNKOWN_ERROR)},
        {VMR_CMD_EXEC_OK, false, 0, ""},
        // A code other than 0 is logged as it is, whatever the command carries.
        {VMR_CMD_EXEC_TIMEOUT, true, VMR_CMD_EXEC_OK, get_status_message(VMR_CMD_EXEC_TIMEOUT)},
        {VMR_SYSTEM_CANCELED, false, 0, get_status_message(VMR_SYSTEM_CANCELED)},
        {VMR_DIFFERED_CALLBACK, true, VMR_JSON_PARSER_FAILED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "," << c.with_command << "," << c.result);
        // A new capture for each row, so the lines compared below belong to that row alone.
        const wire_test::LogCapture log;
        Command command;
        if (c.with_command) {
            command = make_command(ACTION_UPSERVICE_GUARD);
            command->set_result(c.result);
        }
        SimpleUdpExchangeProcesser::dummy_callback(c.code, command);
        const std::vector<std::string> expected =
            *c.line ? std::vector<std::string>{failed + c.line} : std::vector<std::string>{};
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST_F(ExchangeTest, ExchangeIdsAreDrawnFromTheRandomSourceNeverZeroNorPending)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(std::chrono::seconds(30), 4);
    // The first request rejects 0 and takes 42. The second rejects 0, then 42 twice because the
    // first request still holds it, and takes 7. Zero is refused as an id, and a pending id would
    // let one reply match two requests.
    const std::vector<std::uint32_t> draws = {0, 42, 0, 42, 42, 7};
    std::size_t next = 0;
    client.set_random_source([&](std::uint32_t& value) {
        // at throws when the engine draws more often than the list allows, and the later check of
        // next against the size catches too few draws.
        value = draws.at(next++);
        return true;
    });
    Completion first, second;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 first.callback());
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 second.callback());
    ASSERT_TRUE(run_until(io_service, [&] { return peer.received.size() >= 2; }, 5));
    EXPECT_EQ(next, draws.size());
    EXPECT_EQ(peer.received[0]->exchangeid(), 42u);
    EXPECT_EQ(peer.received[1]->exchangeid(), 7u);
    EXPECT_EQ(peer.received[0]->sessionid(), 1u) << "the session id is still the send counter";
    EXPECT_EQ(peer.received[1]->sessionid(), 2u);
    EXPECT_EQ(client.pending_count(), 2u);
}

TEST_F(ExchangeTest, ARequestWithoutARandomExchangeIdIsNotSentAndEndsAsATimeOut)
{
    const wire_test::LogCapture log;
    // (what the source does, whether a request under id 5 is pending first)
    const std::vector<std::pair<std::function<bool(std::uint32_t&)>, bool>> cases = {
        {[](std::uint32_t&) { return false; }, false}, // the generator fails
        {[](std::uint32_t& value) { value = 0; return true; }, false},
        {[](std::uint32_t& value) { value = 5; return true; }, true}, // only a pending id
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        LoopbackPeer peer(io_service);
        TestClient client(io_service);
        ASSERT_TRUE(client.bind_loopback_any());
        client.start_exchange(std::chrono::seconds(30), 4);
        Completion pending, refused;
        if (cases[n].second) {
            client.set_random_source([](std::uint32_t& value) { value = 5; return true; });
            client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                         pending.callback());
        }
        client.set_random_source(cases[n].first);
        // An action other than that of the pending request, so the peer's list can show that this
        // one was not sent even in the case where the other was.
        const Command command = make_command(ACTION_NODE_AUTOUPDATE);
        client.send_exchange_command(command, peer.endpoint(), refused.callback());
        // The completion comes from a later turn of the loop, so a caller may finish its own work
        // after the send before it is called back.
        EXPECT_EQ(refused.calls, 0) << "never inside the send";
        ASSERT_TRUE(run_until(io_service, [&] { return refused.calls > 0; }, 5)) << n;
        EXPECT_EQ(refused.code, VMR_CMD_EXEC_TIMEOUT);
        EXPECT_EQ(refused.command, command);
        run_until(io_service, [] { return false; }, 0.05);
        EXPECT_EQ(count_action(peer.received, ACTION_NODE_AUTOUPDATE), 0u) << n;
        // A refused request does not enter the table: just the request that holds id 5 is counted,
        // in the one case that has it.
        EXPECT_EQ(client.pending_count(), cases[n].second ? 1u : 0u);
        EXPECT_EQ(pending.calls, 0);
    }
    const std::vector<std::string> lines = log.problems();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("[ERROR]: Can not draw a random exchangeid,the "
                                                  "request is not sent:",
                                                  0) == 0;
                            }),
              3);
}

TEST_F(ExchangeTest, RequestsOfThePortBeyondTheirShareAreAnsweredAtOnceAndNotSent)
{
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(std::chrono::seconds(30), 4);
    // Requests marked as management may fill only this part of the table. One more than the share
    // is sent, and the last is refused with the time-out code, while the engine's own request
    // after it is still accepted and sent.
    const std::size_t share = SimpleUdpExchangeProcesser::MANAGEMENT_PENDING_LIMIT;
    std::vector<Completion> port(share + 1);
    for (Completion& completion : port)
        client.send_exchange_command(make_command(ACTION_NODE_CHECKVERSION), peer.endpoint(),
                                     completion.callback(), RequestOrigin::management);
    Completion own;
    client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                 own.callback());
    ASSERT_TRUE(run_until(io_service, [&] { return port.back().calls > 0; }, 5));
    EXPECT_EQ(port.back().code, VMR_CMD_EXEC_TIMEOUT);
    ASSERT_TRUE(run_until(io_service, [&] { return peer.received.size() >= share + 1; }, 5));
    run_until(io_service, [] { return false; }, 0.05);
    EXPECT_EQ(count_action(peer.received, ACTION_NODE_CHECKVERSION), share);
    EXPECT_EQ(count_action(peer.received, ACTION_UPSERVICE_GUARD), 1u);
    EXPECT_EQ(client.management_pending_count(), share);
    // The refused request is in neither count: the share from the port plus the one own request.
    EXPECT_EQ(client.pending_count(), share + 1);
    for (std::size_t n = 0; n < share; ++n)
        EXPECT_EQ(port[n].calls, 0);
    EXPECT_EQ(own.calls, 0);
}

TEST_F(ExchangeTest, TimeOutsOfADestinationThatNeverAnswersAreFoldedUntilItAnswers)
{
    const wire_test::LogCapture log;
    get_logger()->set_level(LOG_NOTIFY);
    LoopbackPeer peer(io_service);
    TestClient client(io_service);
    ASSERT_TRUE(client.bind_loopback_any());
    client.start_exchange(TICK, 1);
    // A clock set by hand, starting at its epoch. The folding of lines can thus be tested over
    // minutes, while the requests themselves time out in real milliseconds.
    RepeatedLines::Clock::time_point now;
    client.set_repeated_lines(boost::make_shared<RepeatedLines>([&now] { return now; }));
    // Moves the clock, then sends one request and runs the loop until it has ended, so the lines
    // of a request are complete before the next one starts.
    const auto request = [&](int seconds) {
        now = RepeatedLines::Clock::time_point() + std::chrono::seconds(seconds);
        Completion completion;
        client.send_exchange_command(make_command(ACTION_UPSERVICE_GUARD), peer.endpoint(),
                                     completion.callback());
        EXPECT_TRUE(run_until(io_service, [&] { return completion.calls > 0; }, 5));
        return completion.code;
    };
    const std::string destination = "127.0.0.1:" + std::to_string(peer.endpoint().port());
    // Keeps the lines on time-outs and cuts them before "Cmd action", because what follows varies
    // from request to request. A line without that text stays whole, as find gives npos.
    const auto lines = [&log] {
        std::vector<std::string> found;
        for (const std::string& line : log.lines())
            if (line.find("Send timeout") != std::string::npos || line.find("PARAMS") != std::string::npos)
                found.push_back(line.substr(0, line.find("Cmd action")));
        return found;
    };
    const std::string timeout = "[ERROR]: Send timeout for command:";
    // The period of 20 ms shows as 0 when it is written in whole seconds.
    const std::string params = "[ERROR]: PARAMS of try_max_times_:1,timeout_seconds_:0";

    EXPECT_EQ(request(0), VMR_CMD_EXEC_TIMEOUT);
    EXPECT_EQ(request(301), VMR_CMD_EXEC_TIMEOUT); // left out, with its PARAMS line
    EXPECT_EQ(request(321), VMR_CMD_EXEC_TIMEOUT);
    // The request at 301 s is held back with both its lines, hence the count of 2. The one at 321
    // s is written again, after the summary of what was left out.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           timeout, params,
                           "[ERROR]: Left out similar lines:2,like:Send timeout for "
                           "command:,for:" + destination,
                           timeout, params}));

    // The destination answers: its next time-out is written at once, and counted afresh.
    EXPECT_EQ(request(331), VMR_CMD_EXEC_TIMEOUT); // left out
    peer.set_responder([](const Command& command) { return command; });
    EXPECT_EQ(request(340), VMR_CMD_EXEC_OK);
    peer.set_responder(LoopbackPeer::Responder());
    // This comes 29 s after the last written time-out. The request at 331 s, only 10 s after it,
    // was held back, but the answer at 340 s ended the folding, so this one is written.
    EXPECT_EQ(request(350), VMR_CMD_EXEC_TIMEOUT);
    const std::vector<std::string> found = lines();
    // The five lines checked before, then the summary for the request at 331 s and the two lines
    // of the new time-out.
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(found[5], "[ERROR]: Left out similar lines:2,like:Send timeout for command:,for:" +
                            destination);
    EXPECT_EQ(found[6], timeout);
    EXPECT_EQ(found[7], params);
}
