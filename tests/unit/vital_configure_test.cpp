#include "exchange/VitalConfigure.hpp"

#include <gtest/gtest.h>

using namespace orvantis;

namespace {

const char* const GROUP = R"("group":{"id":1,"name":"east","desc":"","other":0})";
const char* const SERVERS = R"("servers":[{"id":4,"ip":"192.0.2.4","port":7200}])";
const char* const STUNS = R"("stuns":"[{\"id\":1,\"ip\":\"192.0.2.20\",\"ports\":[3478]}]")";

std::string answer(const std::string& group, const std::string& servers, const std::string& stuns)
{
    std::string text = "{";
    for (const std::string& part : {group, servers, stuns})
        if (!part.empty())
            text += (text.size() > 1 ? "," : "") + part;
    return text + "}";
}

} // namespace

TEST(VitalConfigure, LoadsTheGroupTheNodeServersAndTheStunServers)
{
    boost::asio::io_service io_service;
    VitalConfigure vital;
    ASSERT_TRUE(vital.load_server_list(io_service, answer(GROUP, SERVERS, STUNS)));
    EXPECT_TRUE(vital.has_servers());
    EXPECT_EQ(vital.group()->name, "east");
    ASSERT_NE(vital.random_node_server(), nullptr);
    EXPECT_EQ(vital.random_node_server()->id, 4);
    EXPECT_EQ(vital.stun_servers()[0].ip, "192.0.2.20");
    EXPECT_TRUE(vital.find_node_server("192.0.2.4", 7200));
}

TEST(VitalConfigure, BadAnswersFailAndLeaveWhatTheEarlierStepsLoaded)
{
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
        ASSERT_TRUE(vital.load_server_list(io_service, answer(GROUP, SERVERS, STUNS)));
        const boost::shared_ptr<NodeServerGroup> before = vital.group();
        bool loaded = true;
        EXPECT_NO_THROW(loaded = vital.load_server_list(io_service, c.text)) << c.text;
        EXPECT_FALSE(loaded) << c.text;
        EXPECT_FALSE(vital.has_servers()) << c.text;
        EXPECT_TRUE(vital.stun_servers().empty()) << c.text;
        EXPECT_EQ(vital.node_servers().size(), c.node_servers) << c.text;
        EXPECT_EQ(vital.group() != before, c.group_replaced) << c.text;
    }
}

TEST(VitalConfigure, EmptyListHasNoRandomServer)
{
    VitalConfigure vital;
    EXPECT_EQ(vital.random_node_server(), nullptr);
    EXPECT_FALSE(vital.has_servers());
}
