// Who may send the commands that change what the daemon runs: the rule on the sockets of
// the sender's port, which of them may vouch, one lookup per datagram, the memory of
// refusals and the lookup budget.
#include "WireTestUtil.hpp"

#include "sender/SenderCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <unistd.h>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using std::chrono::milliseconds;

namespace {

const uid_t ROOT = 0;
const uid_t NOBODY = 65534;
const unsigned short PORT = 40000;
// The daemon's own port.
const unsigned short OWN_PORT = 9139;

UdpSocketRow row(const char* address, unsigned short port, uid_t uid, ino_t inode = 1)
{
    return {make_address(address), port, uid, inode};
}

// A socket connected to remote:remote_port.
UdpSocketRow connected(const char* address, uid_t uid, ino_t inode, const char* remote,
                       unsigned short remote_port)
{
    UdpSocketRow socket = row(address, PORT, uid, inode);
    socket.remote_address = make_address(remote);
    socket.remote_port = remote_port;
    return socket;
}

udp::endpoint sender(const char* address = "127.0.0.1", unsigned short port = PORT)
{
    return udp::endpoint(make_address(address), port);
}

// The sockets of a machine by port, the lookups made in them and the rows they read.
class FakeKernel {
public:
    SenderCheck::Lookup lookup()
    {
        return [this](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                      std::string& error) {
            ++lookups;
            if (broken) {
                error = "socket diagnostics unavailable:Protocol not supported";
                return false;
            }
            const auto found = sockets.find(port);
            if (found != sockets.end())
                for (const UdpSocketRow& socket : found->second) {
                    ++rows_read;
                    if (!visit(socket))
                        break;
                }
            return true;
        };
    }
    std::map<unsigned short, std::vector<UdpSocketRow>> sockets;
    int lookups = 0;
    std::size_t rows_read = 0;
    bool broken = false;
};

bool trusted(const SenderCheck::Verdict& verdict)
{
    return verdict.trusted;
}
bool refused_for(const SenderCheck::Verdict& verdict, uid_t uid)
{
    return !verdict.trusted && verdict.stranger == uid;
}
bool not_found(const SenderCheck::Verdict& verdict)
{
    return !verdict.trusted && !verdict.stranger;
}

class Check : public ::testing::Test {
protected:
    SenderCheck make(milliseconds memory, std::size_t per_second)
    {
        SenderCheck check(memory, per_second, kernel.lookup());
        check.set_own_port(OWN_PORT);
        return check;
    }

    FakeKernel kernel;
    const SenderCheck::Clock::time_point t = SenderCheck::Clock::now();
};

} // namespace

TEST(SenderRule, EverySocketOnTheSendersPortCountsWhateverItsAddressAndFamily)
{
    struct Case {
        const char* name;
        std::vector<UdpSocketRow> rows;
        bool trusted;
        std::optional<uid_t> stranger;
    };
    const Case cases[] = {
        {"root's socket", {row("127.0.0.1", PORT, ROOT)}, true, std::nullopt},
        {"the daemon's user on any address",
         {row("0.0.0.0", PORT, ::geteuid())},
         true,
         std::nullopt},
        {"root's dual-stack socket", {row("::", PORT, ROOT)}, true, std::nullopt},
        {"root's and the daemon's user's on one port",
         {row("0.0.0.0", PORT, ROOT), row("::", PORT, ::geteuid())},
         true,
         std::nullopt},
        {"another user on another loopback address (borrowing root's)",
         {row("127.0.0.1", PORT, ROOT), row("127.0.0.2", PORT, NOBODY)},
         false,
         NOBODY},
        {"another user's dual-stack socket beside root's",
         {row("127.0.0.1", PORT, ROOT), row("::", PORT, NOBODY)},
         false,
         NOBODY},
        {"another user's v4-mapped socket", {row("::ffff:127.0.0.1", PORT, NOBODY)}, false, NOBODY},
        {"another user's socket on ::1", {row("::1", PORT, NOBODY)}, false, NOBODY},
        {"another user on another port only",
         {row("127.0.0.1", PORT + 1, NOBODY)},
         false,
         std::nullopt},
        {"root's, beside another user on another port",
         {row("127.0.0.1", PORT + 1, NOBODY), row("127.0.0.1", PORT, ROOT)},
         true,
         std::nullopt},
        {"no socket at all", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderCheck::Verdict verdict;
        for (const UdpSocketRow& socket : c.rows)
            if (!SenderCheck::judge(verdict, socket, PORT, OWN_PORT))
                break;
        EXPECT_EQ(verdict.trusted, c.trusted);
        EXPECT_EQ(verdict.stranger, c.stranger);
    }
}

TEST_F(Check, OneLookupServesTheCommandsOfADatagramAndATrustIsNeverRemembered)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    SenderCheck check = make(milliseconds(50), 100);
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_TRUE(trusted(check.check(sender(), 1, t)));
    EXPECT_EQ(kernel.lookups, 1);

    kernel.sockets[PORT] = {row("127.0.0.2", PORT, NOBODY)}; // the port changed hands
    EXPECT_TRUE(refused_for(check.check(sender(), 2, t), NOBODY));
    EXPECT_EQ(kernel.lookups, 2);
}

TEST_F(Check, AnotherUsersSocketRefusesItsPortWhateverTheAddressForTheMemorysLength)
{
    kernel.sockets[PORT] = {row("127.0.0.2", PORT, NOBODY), row("127.0.0.1", PORT, ROOT)};
    SenderCheck check = make(milliseconds(50), 100);
    EXPECT_TRUE(refused_for(check.check(sender(), 1, t), NOBODY));
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};

    // A socket that sets a new source address on every datagram is still one port.
    EXPECT_TRUE(refused_for(check.check(sender("127.0.0.3"), 2, t + milliseconds(49)), NOBODY));
    EXPECT_EQ(kernel.lookups, 1) << "remembered for the port";
    kernel.sockets[PORT + 1] = {row("127.0.0.1", PORT + 1, ROOT)};
    EXPECT_TRUE(trusted(check.check(sender("127.0.0.1", PORT + 1), 3, t))) << "another port";
    EXPECT_TRUE(trusted(check.check(sender(), 4, t + milliseconds(50)))) << "forgotten";
    EXPECT_EQ(kernel.lookups, 3);
}

TEST_F(Check, TheLookupEndsAtTheFirstSocketOfAnotherUserOrPastTheLimitOfAPort)
{
    std::vector<UdpSocketRow>& rows = kernel.sockets[PORT];
    rows.assign(10, row("127.0.0.1", PORT, ROOT));
    rows.push_back(row("127.0.0.2", PORT, NOBODY));
    rows.resize(20000, row("127.0.0.3", PORT, ROOT));
    SenderCheck check = make(milliseconds(50), 100);
    EXPECT_TRUE(refused_for(check.check(sender(), 1, t), NOBODY));
    EXPECT_EQ(kernel.rows_read, 11u);

    kernel.rows_read = 0;
    kernel.sockets[PORT + 1].assign(20000, row("127.0.0.1", PORT + 1, ROOT));
    const SenderCheck::Verdict crowded = check.check(sender("127.0.0.1", PORT + 1), 2, t);
    EXPECT_TRUE(!crowded.trusted && crowded.crowded && !crowded.stranger);
    EXPECT_EQ(kernel.rows_read, SenderCheck::PORT_SOCKET_LIMIT + 1);
    EXPECT_EQ(SenderCheck::refusal_text(crowded), "more than 4096 sockets on the port");
    EXPECT_TRUE(check.check(sender("127.0.0.1", PORT + 1), 3, t).crowded) << "remembered";
    EXPECT_EQ(kernel.lookups, 2);

    kernel.sockets[PORT + 2].assign(SenderCheck::PORT_SOCKET_LIMIT, row("::", PORT + 2, ROOT));
    EXPECT_TRUE(trusted(check.check(sender("127.0.0.1", PORT + 2), 4, t))) << "at the limit";
}

TEST(SenderRule, ASocketConnectedElsewhereNeverVouchesThoughItsPortIsTrusted)
{
    struct Case {
        const char* name;
        std::vector<UdpSocketRow> rows;
        std::vector<ino_t> vouching;
    };
    const Case cases[] = {
        {"root's unconnected sockets", {row("127.0.0.1", PORT, ROOT, 1), row("::", PORT, ROOT, 2)},
         {1, 2}},
        {"a name lookup's, connected to its name server",
         {connected("127.0.0.1", ROOT, 3, "127.0.0.53", 53)},
         {}},
        {"one connected elsewhere beside an unconnected one",
         {connected("127.0.0.1", ROOT, 3, "10.0.0.1", 53), row("127.0.0.2", PORT, ROOT, 4)},
         {4}},
        {"connected to the daemon's port", {connected("127.0.0.1", ROOT, 5, "127.0.0.1", OWN_PORT)},
         {5}},
        {"connected to the daemon's port on another loopback address",
         {connected("127.0.0.1", ROOT, 5, "127.9.9.9", OWN_PORT)},
         {5}},
        {"connected to the daemon's port through a v4-mapped address",
         {connected("::ffff:127.0.0.1", ROOT, 6, "::ffff:127.0.0.1", OWN_PORT)},
         {6}},
        {"connected to the daemon's port number on another host",
         {connected("0.0.0.0", ROOT, 7, "192.0.2.1", OWN_PORT)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderCheck::Verdict verdict;
        for (const UdpSocketRow& socket : c.rows)
            SenderCheck::judge(verdict, socket, PORT, OWN_PORT);
        EXPECT_TRUE(verdict.trusted) << "every socket is root's";
        EXPECT_EQ(verdict.sockets, c.vouching);
    }
}

TEST_F(Check, ALookupOutsideTheBudgetSeesThePortAsItIsNow)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT, 71)};
    // 5 a second: 1 in any fifth of a second.
    SenderCheck check = make(milliseconds(50), 5);
    EXPECT_TRUE(trusted(check.check(sender(), 1, t)));
    EXPECT_FALSE(check.take_lookup(t)) << "the budget is spent";
    kernel.sockets[PORT].push_back(row("127.0.0.2", PORT, NOBODY, 72));
    EXPECT_TRUE(refused_for(check.look_up(PORT, t), NOBODY)) << "made all the same";
    EXPECT_TRUE(refused_for(check.check(sender(), 2, t + milliseconds(10)), NOBODY))
        << "and its refusal remembered";
    EXPECT_EQ(kernel.lookups, 2);
    EXPECT_TRUE(check.take_lookup(t + milliseconds(300)));
}

TEST_F(Check, BeyondTheBudgetNoLookupIsMadeAndTheSenderIsRefusedAsNotFound)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    // 20 a second: 4 in any fifth of a second.
    SenderCheck check = make(milliseconds(50), 20);
    struct Step {
        int at;
        bool trusted;
    };
    const Step steps[] = {{0, true},   {1, true},    {2, true},   {3, true},
                          {4, false},  {199, false}, {200, true}, {200, false},
                          {201, true}, {202, true},  {203, true}, {250, false}};
    std::uint64_t datagram = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        const SenderCheck::Verdict verdict =
            check.check(sender(), ++datagram, t + milliseconds(step.at));
        EXPECT_TRUE(step.trusted ? trusted(verdict) : not_found(verdict));
    }
    EXPECT_EQ(kernel.lookups, 8) << "the refusals without a lookup were not remembered";

    std::uint64_t in_a_second = 0;
    for (int at = 1000; at < 2000; ++at)
        in_a_second += trusted(check.check(sender(), ++datagram, t + milliseconds(at))) ? 1 : 0;
    EXPECT_EQ(in_a_second, 20u);
}

TEST_F(Check, ALookupThatFailsRefusesAsNotFoundIsLoggedAndIsNotRemembered)
{
    const wire_test::LogCapture log;
    kernel.broken = true;
    SenderCheck check = make(milliseconds(50), 100);
    EXPECT_TRUE(not_found(check.check(sender(), 1, t)));
    kernel.broken = false;
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    EXPECT_TRUE(trusted(check.check(sender(), 2, t)));
    const std::vector<std::string> problems = log.problems();
    EXPECT_EQ(problems, std::vector<std::string>{"[ERROR]: Sender lookup failed,info:socket "
                                                 "diagnostics unavailable:Protocol not supported"});
}
