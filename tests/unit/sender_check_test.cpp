// Who may send the commands that change what the daemon runs: the rule on the sockets of
// the sender's port, one lookup per datagram, the memory of refusals and the lookup budget.
#include "WireTestUtil.hpp"

#include "SenderCheck.hpp"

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
// Serves as a user who is neither root nor the daemon's; the refusals below hold only when the
// tests do not run under this id.
const uid_t NOBODY = 65534;
const unsigned short PORT = 40000;

UdpSocketRow row(const char* address, unsigned short port, uid_t uid)
{
    return {make_address(address), port, uid};
}

udp::endpoint sender(const char* address = "127.0.0.1", unsigned short port = PORT)
{
    return udp::endpoint(make_address(address), port);
}

// The sockets of a machine by port, and the lookups made in them.
class FakeKernel {
public:
    // The callable keeps a pointer to this object, so the object must outlive any SenderCheck that
    // holds it and stay in place; later changes to sockets and broken show in the next lookup.
    SenderCheck::Lookup lookup()
    {
        return [this](unsigned short port, std::vector<UdpSocketRow>& rows, std::string& error) {
            ++lookups;
            if (broken) {
                error = "socket diagnostics unavailable:Protocol not supported";
                return false;
            }
            // A port without sockets leaves rows as they were and still succeeds; only broken
            // reports a failure.
            const auto found = sockets.find(port);
            if (found != sockets.end())
                rows.insert(rows.end(), found->second.begin(), found->second.end());
            return true;
        };
    }

    std::map<unsigned short, std::vector<UdpSocketRow>> sockets;
    int lookups = 0;
    bool broken = false;
};

bool trusted(const SenderCheck::Verdict& verdict) { return verdict.trusted; }
bool refused_for(const SenderCheck::Verdict& verdict, uid_t uid)
{
    return !verdict.trusted && verdict.stranger == uid;
}
// The common outcome of no socket found, a failed lookup and a spent budget: refused, with no user
// to name.
bool not_found(const SenderCheck::Verdict& verdict)
{
    return !verdict.trusted && !verdict.stranger;
}

class Check : public ::testing::Test {
protected:
    SenderCheck make(milliseconds memory, std::size_t per_second)
    {
        return SenderCheck(memory, per_second, kernel.lookup());
    }

    FakeKernel kernel;
    // Tests pass t plus an offset as the time, so time limits are tested to the millisecond
    // without sleeping.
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
    // Rows of other ports do not count, and one foreign user among the rest is enough to refuse.
    // With a stranger on PORT + 1 only, nothing is left to judge, so the verdict is a refusal that
    // names nobody.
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
        {"another user on another port only", {row("127.0.0.1", PORT + 1, NOBODY)}, false,
         std::nullopt},
        {"root's, beside another user on another port",
         {row("127.0.0.1", PORT + 1, NOBODY), row("127.0.0.1", PORT, ROOT)},
         true,
         std::nullopt},
        {"no socket at all", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SenderCheck::Verdict verdict = SenderCheck::judge(c.rows, PORT);
        EXPECT_EQ(verdict.trusted, c.trusted);
        EXPECT_EQ(verdict.stranger, c.stranger);
    }
}

TEST_F(Check, OneLookupServesTheCommandsOfADatagramAndATrustIsNeverRemembered)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};
    SenderCheck check = make(milliseconds(50), 100);
    // All five carry datagram number 1, so the verdict of the first serves the rest.
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_TRUE(trusted(check.check(sender(), 1, t)));
    EXPECT_EQ(kernel.lookups, 1);

    kernel.sockets[PORT] = {row("127.0.0.2", PORT, NOBODY)}; // the port changed hands
    // The time is still t; the new datagram number alone brings a new lookup, without which the
    // old trust would cover the new owner.
    EXPECT_TRUE(refused_for(check.check(sender(), 2, t), NOBODY));
    EXPECT_EQ(kernel.lookups, 2);
}

TEST_F(Check, ARefusalIsRememberedForItsAddressAndPortForTheMemorysLength)
{
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, NOBODY)};
    SenderCheck check = make(milliseconds(50), 100);
    EXPECT_TRUE(refused_for(check.check(sender(), 1, t), NOBODY));
    // From here the kernel would answer with root's socket, so a refusal can only come from
    // memory.
    kernel.sockets[PORT] = {row("127.0.0.1", PORT, ROOT)};

    EXPECT_TRUE(refused_for(check.check(sender(), 2, t + milliseconds(49)), NOBODY));
    EXPECT_EQ(kernel.lookups, 1) << "remembered";
    EXPECT_TRUE(trusted(check.check(sender("127.0.0.2"), 3, t + milliseconds(49))))
        << "another address is another sender";
    EXPECT_TRUE(trusted(check.check(sender(), 4, t + milliseconds(50)))) << "forgotten";
    EXPECT_EQ(kernel.lookups, 3);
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
    // The window slides. Lookups at 0, 1, 2 and 3 ms spend the four, so 4 and 199 are refused. At
    // 200 the one made at 0 has left, which gives room for one lookup and not for the second at
    // 200; 201, 202 and 203 each get the place of the next. At 250 the four made from 200 to 203
    // still fill the window.
    const Step steps[] = {{0, true},   {1, true},    {2, true},   {3, true},  {4, false},
                          {199, false}, {200, true}, {200, false}, {201, true}, {202, true},
                          {203, true},  {250, false}};
    // Each check needs a fresh number, as a repeated one would reuse the last verdict and spend no
    // budget.
    std::uint64_t datagram = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        const SenderCheck::Verdict verdict =
            check.check(sender(), ++datagram, t + milliseconds(step.at));
        EXPECT_TRUE(step.trusted ? trusted(verdict) : not_found(verdict));
    }
    EXPECT_EQ(kernel.lookups, 8) << "the refusals without a lookup were not remembered";

    // By 1000 ms the earlier lookups, the last at 203, have left the window. Four then pass from
    // 1000 to 1003, four from 1200 to 1203 and so on up to 1803: five bursts of four.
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
    // Same instant, new datagram: a remembered refusal would still be in force here.
    EXPECT_TRUE(trusted(check.check(sender(), 2, t)));
    const std::vector<std::string> problems = log.problems();
    EXPECT_EQ(problems, std::vector<std::string>{"[ERROR]: Sender lookup failed,info:socket "
                                                 "diagnostics unavailable:Protocol not supported"});
}
