// Who may send the commands that change what the daemon runs: the rule on the sockets of
// the sender's port, which of them may vouch, where a lookup ends, and the memory of
// refusals.
#include "sender/SenderCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <unistd.h>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::make_address;
using std::chrono::milliseconds;

namespace {

const uid_t ROOT = 0;
// The cases expecting a refusal need this to differ from the user running the tests, since sockets
// of the effective user are trusted just as root's are.
const uid_t NOBODY = 65534;
const unsigned short PORT = 40000;
// The daemon's own port.
const unsigned short OWN_PORT = 9139;

// The remote address and port keep their defaults, which is how a row stands for an unconnected
// socket. Tests that compare inodes pass their own in place of 1.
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

// The sockets of a machine by port, the lookups made in them and the rows they read.
class FakeKernel {
public:
    // The returned function refers to this object, so the kernel must outlive it, and a change to
    // sockets between two lookups shows in the next one.
    SenderCheck::Lookup lookup()
    {
        return [this](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                      std::string& error) {
            ++lookups;
            if (broken) {
                error = "socket diagnostics unavailable:Protocol not supported";
                return false;
            }
            // A port without an entry is a lookup that succeeds and visits nothing, which is
            // different from a failed one. Using find() keeps the question from adding an empty
            // entry.
            const auto found = sockets.find(port);
            if (found != sockets.end())
                for (const UdpSocketRow& socket : found->second) {
                    // Counted before the visit, so the row at which the visitor stops is included
                    // in the number.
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
    // An empty stranger never equals a uid, so a port refused for having no socket, or too many,
    // does not pass for one refused because of a user.
    return !verdict.trusted && verdict.stranger == uid;
}
// GoogleTest builds a new fixture for each test, so the kernel's counters start at 0 and t is
// taken afresh.
class Check : public ::testing::Test {
protected:
    // The verdict on port as the kernel's sockets give it, remembered by check when refused.
    SenderCheck::Verdict look_up(SenderCheck& check, unsigned short port,
                                 SenderCheck::Clock::time_point now)
    {
        // Asks the kernel even when a refusal is remembered, and passes every verdict to learn(),
        // which stores a refusal and clears the port's old one on a trust.
        SenderCheck::Verdict verdict;
        std::string error;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(SenderCheck::look_up(kernel.lookup(), port, OWN_PORT, verdict, error));
        check.learn(port, verdict, now);
        return verdict;
    }
    // What the check knows of port at now: a refusal remembered, else a new lookup.
    SenderCheck::Verdict verdict_on(SenderCheck& check, unsigned short port,
                                    SenderCheck::Clock::time_point now)
    {
        // This path makes no lookup, so kernel.lookups tells the tests whether a verdict came from
        // memory.
        if (const SenderCheck::Verdict* remembered = check.remembered(port, now))
            return *remembered;
        return look_up(check, port, now);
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
        // Empty for a trusted port and also for one without any socket; the trusted flag tells
        // these two apart.
        std::optional<uid_t> stranger;
    };
    // The rows on PORT + 1 show that judge() itself passes over other ports: nobody's socket on
    // 40001 gives the same verdict as no socket at all.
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
        // Stops when judge() returns false, as a lookup does, so the verdict has to be final by
        // then.
        for (const UdpSocketRow& socket : c.rows)
            if (!SenderCheck::judge(verdict, socket, PORT, OWN_PORT))
                break;
        EXPECT_EQ(verdict.trusted, c.trusted);
        EXPECT_EQ(verdict.stranger, c.stranger);
    }
}

TEST_F(Check, ATrustIsNeverRemembered)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    SenderCheck check(milliseconds(50));
    EXPECT_TRUE(trusted(verdict_on(check, PORT, t)));
    kernel.sockets[PORT] = {row("127.0.0.2", PORT, NOBODY)}; // the port changed hands
    EXPECT_TRUE(refused_for(verdict_on(check, PORT, t), NOBODY));
    // Both questions were asked at t, so the second lookup shows that the trust was not kept even
    // for a moment.
    EXPECT_EQ(kernel.lookups, 2);

    // A lookup that trusts the port (as a listed item's port is always looked up) forgets
    // the refusal at once.
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    // look_up() and not verdict_on(): after 1 ms the refusal of 50 ms is still remembered, and
    // verdict_on() would return it without seeing root's socket.
    EXPECT_TRUE(trusted(look_up(check, PORT, t + milliseconds(1))));
    // At 2 ms the refusal would have 48 ms left, so only the trust can have removed it.
    EXPECT_FALSE(check.remembered(PORT, t + milliseconds(2)));
    EXPECT_FALSE(check.remembered_until(PORT, t + milliseconds(2)));
}

TEST_F(Check, AnotherUsersSocketRefusesItsPortWhateverTheAddressForTheMemorysLength)
{
    kernel.sockets[PORT] = {row("127.0.0.2", PORT, NOBODY), row("127.0.0.1", PORT, ROOT)};
    SenderCheck check(milliseconds(50));
    EXPECT_TRUE(refused_for(verdict_on(check, PORT, t), NOBODY));
    // Nobody's socket is gone from here on, so a further refusal of this port can only come from
    // memory.
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};

    // Whatever address a sender gives its datagrams, the port is one.
    EXPECT_TRUE(refused_for(verdict_on(check, PORT, t + milliseconds(49)), NOBODY));
    EXPECT_EQ(kernel.lookups, 1) << "remembered for the port";
    kernel.sockets[PORT + 1] = {row("127.0.0.1", PORT + 1, ROOT)};
    EXPECT_TRUE(trusted(verdict_on(check, PORT + 1, t))) << "another port";
    // The memory's end is exclusive: at 49 ms the refusal holds, at 50 ms the port is looked up
    // again.
    EXPECT_TRUE(trusted(verdict_on(check, PORT, t + milliseconds(50)))) << "forgotten";
    // One lookup for the refusal, one for the other port and one after the refusal ended.
    EXPECT_EQ(kernel.lookups, 3);
}

TEST_F(Check, TheLookupEndsAtTheFirstSocketOfAnotherUserOrPastTheLimitOfAPort)
{
    std::vector<UdpSocketRow>& rows = kernel.sockets[PORT];
    // Ten of root's sockets, then nobody's as the eleventh, then root's up to 20000. The lookup
    // reads 10 + 1 rows and leaves the other 19989 unread.
    rows.assign(10, row("127.0.0.1", PORT, ROOT));
    rows.push_back(row("127.0.0.2", PORT, NOBODY));
    rows.resize(20000, row("127.0.0.3", PORT, ROOT));
    SenderCheck check(milliseconds(50));
    EXPECT_TRUE(refused_for(verdict_on(check, PORT, t), NOBODY));
    EXPECT_EQ(kernel.rows_read, 11u);

    // The counter runs on across lookups, so it is cleared before the next port is measured.
    kernel.rows_read = 0;
    // All are root's, so nothing but their number can refuse this port.
    kernel.sockets[PORT + 1].assign(20000, row("127.0.0.1", PORT + 1, ROOT));
    const SenderCheck::Verdict crowded = verdict_on(check, PORT + 1, t);
    EXPECT_TRUE(!crowded.trusted && crowded.crowded && !crowded.stranger);
    // One row past the limit has to be read to know that the limit is exceeded: 4097 rows for a
    // limit of 4096.
    EXPECT_EQ(kernel.rows_read, SenderCheck::PORT_SOCKET_LIMIT + 1);
    EXPECT_EQ(SenderCheck::refusal_text(crowded), "more than 4096 sockets on the port");
    EXPECT_TRUE(verdict_on(check, PORT + 1, t).crowded) << "remembered";
    EXPECT_EQ(kernel.lookups, 2);

    // Exactly as many sockets as the limit allows, so the bound itself still counts as trusted.
    kernel.sockets[PORT + 2].assign(SenderCheck::PORT_SOCKET_LIMIT, row("::", PORT + 2, ROOT));
    EXPECT_TRUE(trusted(verdict_on(check, PORT + 2, t))) << "at the limit";
    EXPECT_EQ(SenderCheck::refusal_text(SenderCheck::Verdict()), "no socket on the port");
}

TEST(SenderRule, ASocketConnectedElsewhereNeverVouchesThoughItsPortIsTrusted)
{
    struct Case {
        const char* name;
        std::vector<UdpSocketRow> rows;
        // The inodes expected in the verdict, in the order the rows are judged, since the vectors
        // are compared element by element.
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
        // Trust and vouching are separate results: a port whose only socket is connected elsewhere
        // is trusted with an empty list of sockets.
        EXPECT_TRUE(verdict.trusted) << "every socket is root's";
        EXPECT_EQ(verdict.sockets, c.vouching);
    }
}

