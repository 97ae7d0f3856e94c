/*
 * Feeds server list answers to VitalConfigure::load_server_list and checks both the reported
 * result and what the object holds afterwards. The answers are put together from three JSON
 * members, so a test can spoil or drop one and keep the others good. A result arrives through a
 * callback, so the I/O service has to run before anything is checked.
 */
#include "exchange/VitalConfigure.hpp"

#include <boost/optional.hpp>
#include <gtest/gtest.h>

using namespace orvantis;

namespace {

const char* const GROUP = R"("group":{"id":1,"name":"east","desc":"","other":0})";
const char* const SERVERS = R"("servers":[{"id":4,"ip":"192.0.2.4","port":7200}])";
// The value is a string that itself holds JSON, hence the escaped quotes. The same list as a plain
// array is one of the failing cases below.
const char* const STUNS = R"("stuns":"[{\"id\":1,\"ip\":\"192.0.2.20\",\"ports\":[3478]}]")";

std::string answer(const std::string& group, const std::string& servers, const std::string& stuns)
{
    std::string text = "{";
    // An empty part leaves its member out altogether. The size is 1 while only the brace is there,
    // so the comma comes before the second and later members only: with an empty group the text
    // starts with the servers.
    for (const std::string& part : {group, servers, stuns})
        if (!part.empty())
            text += (text.size() > 1 ? "," : "") + part;
    return text + "}";
}

// Loads text and runs the I/O service until the load has ended; its result.
bool load(boost::asio::io_service& io_service, VitalConfigure& vital, const std::string& text)
{
    boost::optional<bool> loaded;
    vital.load_server_list(io_service, text, [&loaded](bool result) { loaded = result; });
    // A service that ran out of work stays stopped, and run_one would return 0 at once on the next
    // load that shares it.
    io_service.restart();
    // Ends also when no work is left, so a load that never reports counts as false instead of
    // hanging the test.
    while (!loaded && io_service.run_one() > 0) {
    }
    return loaded.value_or(false);
}

} // namespace

TEST(VitalConfigure, LoadsTheGroupTheNodeServersAndTheStunServers)
{
    boost::asio::io_service io_service;
    VitalConfigure vital;
    ASSERT_TRUE(load(io_service, vital, answer(GROUP, SERVERS, STUNS)));
    EXPECT_TRUE(vital.has_servers());
    EXPECT_EQ(vital.group()->name, "east");
    ASSERT_NE(vital.random_node_server(), nullptr);
    EXPECT_EQ(vital.random_node_server()->id, 4);
    EXPECT_EQ(vital.stun_servers()[0].ip, "192.0.2.20");
    EXPECT_TRUE(vital.find_node_server("192.0.2.4", 7200));
}

TEST(VitalConfigure, BadAnswersFailAndLeaveWhatTheEarlierStepsLoaded)
{
    // The flags follow the order of the load: text that is no JSON object keeps the old group, a
    // bad group or server list still replaces it, and only a failure at the STUN step leaves the
    // one node server.
    const struct {
        std::string text;
        bool group_replaced;
        std::size_t node_servers;
    } cases[] = {
        {"not json", false, 0},
        {"[1,2]", false, 0},
        {answer("", SERVERS, STUNS), true, 0},
        {answer(R"("group":5)", SERVERS, STUNS), true, 0},
        {answer(GROUP, "", STUNS), true, 0},
        {answer(GROUP, R"("servers":[])", STUNS), true, 0},
        {answer(GROUP, R"("servers":{"id":4})", STUNS), true, 0},
        {answer(GROUP, R"("servers":[1,"x",{"ip":"a"}])", STUNS), true, 0},
        {answer(GROUP, SERVERS, ""), true, 1},
        {answer(GROUP, SERVERS, R"("stuns":"[]")"), true, 1},
        {answer(GROUP, SERVERS, R"("stuns":[{"id":1,"ip":"192.0.2.20","ports":[3478]}])"), true, 1},
        {answer(GROUP, SERVERS, R"("stuns":"not json")"), true, 1},
        {answer(GROUP, SERVERS, R"("stuns":"[{\"id\":1,\"ip\":\"192.0.2.20\"}]")"), true, 1},
    };
    boost::asio::io_service io_service;
    for (const auto& c : cases) {
        VitalConfigure vital;
        // A good load comes first, so the empty lists checked below were really cleared by the
        // failure.
        ASSERT_TRUE(load(io_service, vital, answer(GROUP, SERVERS, STUNS)));
        const boost::shared_ptr<NodeServerGroup> before = vital.group();
        bool loaded = true;
        EXPECT_NO_THROW(loaded = load(io_service, vital, c.text)) << c.text;
        EXPECT_FALSE(loaded) << c.text;
        EXPECT_FALSE(vital.has_servers()) << c.text;
        EXPECT_TRUE(vital.stun_servers().empty()) << c.text;
        EXPECT_EQ(vital.node_servers().size(), c.node_servers) << c.text;
        // Compares pointers, as the names could be equal; holding the old group also keeps its
        // address from being reused.
        EXPECT_EQ(vital.group() != before, c.group_replaced) << c.text;
    }
}

TEST(VitalConfigure, StunHostsAreResolvedLaterOnTheIoService)
{
    const std::string stuns =
        R"("stuns":"[{\"id\":1,\"host\":\"127.0.0.1\",\"ports\":[3478]},)"
        R"({\"id\":2,\"ip\":\"192.0.2.20\",\"ports\":[3478]}]")";
    boost::asio::io_service io_service;
    VitalConfigure vital;
    int calls = 0;
    vital.load_server_list(io_service, answer(GROUP, SERVERS, stuns), [&](bool loaded) {
        ++calls;
        EXPECT_TRUE(loaded);
    });
    EXPECT_EQ(calls, 0) << "nothing is resolved while the load runs";
    EXPECT_FALSE(vital.has_servers());
    io_service.run();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(vital.stun_servers().size(), 2u);
    EXPECT_EQ(vital.stun_servers()[0].ip, "127.0.0.1") << "the records keep their order";
    EXPECT_EQ(vital.stun_servers()[1].ip, "192.0.2.20");
}

TEST(VitalConfigure, ALaterLoadSupersedesOneStillResolving)
{
    const std::string stuns = R"("stuns":"[{\"id\":1,\"host\":\"127.0.0.1\",\"ports\":[3478]}]")";
    boost::asio::io_service io_service;
    VitalConfigure vital;
    std::vector<bool> results;
    const auto record = [&results](bool loaded) { results.push_back(loaded); };
    vital.load_server_list(io_service, answer(GROUP, SERVERS, stuns), record);
    vital.load_server_list(io_service, answer(GROUP, SERVERS, STUNS), record);
    io_service.run();
    // The second load has no host to resolve and reports first; the superseded one still reports,
    // as false, and must not replace the newer STUN list.
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    ASSERT_EQ(vital.stun_servers().size(), 1u);
    EXPECT_EQ(vital.stun_servers()[0].ip, "192.0.2.20");
}

TEST(VitalConfigure, EmptyListHasNoRandomServer)
{
    VitalConfigure vital;
    EXPECT_EQ(vital.random_node_server(), nullptr);
    EXPECT_FALSE(vital.has_servers());
}
