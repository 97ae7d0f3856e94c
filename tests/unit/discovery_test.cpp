/*
 * Runs server discovery against UDP peers on the loopback address. A ServersConfig lists the
 * peers' ports in System.servers, QueryServerClient::query sends a request to each candidate, and
 * Outcome records how the callback was called. run_until drives the io_service until a condition
 * holds or its time in seconds is over, so waits that expect nothing to happen pass a condition
 * that stays false.
 */
#include "LoopbackPeer.hpp"

#include "config/FileConfigure.hpp"
#include "exchange/CommandCipher.hpp"
#include "exchange/QueryServerClient.hpp"
#include "log/StatusCodes.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace orvantis;
using boost::asio::ip::udp;

namespace {

typedef boost::shared_ptr<ExchangeCommand> Command;

// A config.ini in a folder of its own whose System.servers names the given ports.
class ServersConfig {
public:
    // The temporary stream is closed at the end of its statement, so the file is complete when
    // FileConfigure reads it.
    explicit ServersConfig(const std::string& servers)
        : folder_(boost::filesystem::temp_directory_path() /
                  boost::filesystem::unique_path("discovery-%%%%%%%%"))
    {
        boost::filesystem::create_directories(folder_);
        std::ofstream((folder_ / "config.ini").string()) << "[System]\nservers = " << servers
                                                         << "\n";
        configure_.reset(new FileConfigure((folder_ / "config.ini").string()));
    }
    ~ServersConfig() { boost::filesystem::remove_all(folder_); }
    // The pointer stays owned by this object, so a ServersConfig has to outlive every use of it.
    FileConfigure* get() const { return configure_.get(); }

private:
    boost::filesystem::path folder_;
    std::unique_ptr<FileConfigure> configure_;
};

std::string servers_of(const std::vector<unsigned short>& ports)
{
    std::string text = "[";
    for (unsigned short port : ports)
        text += std::string(text.size() > 1 ? "," : "") + "\"127.0.0.1:" + std::to_string(port) + "\"";
    return text + "]";
}

// Answers every address query with result and the data "192.0.2.9,7100".
LoopbackPeer::Responder answering(int result)
{
    // The reply starts as a copy of the request, so it keeps the exchange id by which the client
    // can match it. An error result carries the address too, which shows that the client goes by
    // the result and not by the data.
    return [result](const Command& request) {
        Command reply = boost::make_shared<ExchangeCommand>(*request);
        reply->set_result(result);
        reply->set_data("192.0.2.9,7100");
        return reply;
    };
}

struct Outcome {
    int calls = 0;
    // Starts at -1 so that a callback that never ran can't pass for success, which is 0.
    int code = -1;
    Command reply;
    ExchangeCallback callback()
    {
        // The callback holds a pointer to this Outcome, which must stay alive and in place while
        // the io_service can still run handlers.
        return [this](int c, const Command& r) {
            ++calls;
            code = c;
            reply = r;
        };
    }
};

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { set_command_key("throwaway discovery test key"); }
    // As a fixture member it outlives the peers and outcomes local to a test body. Handlers still
    // pending at the end are destroyed without being called.
    boost::asio::io_service io_service;
};

} // namespace

TEST_F(DiscoveryTest, EveryCandidateIsAskedWithItsOwnEndpointAndTheFirstGoodAnswerWins)
{
    // Listed first and never answering, this peer would hold up the others if candidates were
    // asked one after another.
    LoopbackPeer silent(io_service);
    LoopbackPeer good(io_service);
    LoopbackPeer also_good(io_service);
    good.set_responder(answering(0));
    also_good.set_responder(answering(0));
    ServersConfig config(servers_of({silent.endpoint().port(), good.endpoint().port(),
                                     also_good.endpoint().port()}));
    Outcome outcome;
    ASSERT_TRUE(QueryServerClient::query(io_service, config.get(), outcome.callback(),
                                         std::chrono::seconds(5)));
    ASSERT_TRUE(run_until(io_service, [&] { return outcome.calls > 0; }, 5));
    // Runs on for 0.3 seconds so that the second good answer can arrive; it must not call the
    // callback again.
    run_until(io_service, [] { return false; }, 0.3);

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.reply->data(), "192.0.2.9,7100");
    for (LoopbackPeer* peer : {&silent, &good, &also_good}) {
        ASSERT_FALSE(peer->received.empty());
        EXPECT_EQ(peer->received[0]->action(), ACTION_QUERY_SERVERADDR);
        // Each request carries the address it was sent to, as "ip,port".
        EXPECT_EQ(peer->received[0]->data(),
                  "127.0.0.1," + std::to_string(peer->endpoint().port()));
    }
    EXPECT_NE(silent.received[0]->exchangeid(), good.received[0]->exchangeid());
}

TEST_F(DiscoveryTest, ErrorAnswersOnlyLogAndTheWaitEndsWithATimeOut)
{
    LoopbackPeer refusing(io_service);
    refusing.set_responder(answering(VMR_NO_SERVER_FOUND));
    ServersConfig config(servers_of({refusing.endpoint().port()}));
    Outcome outcome;
    // The whole wait is 200 ms with re-sends every 20 ms. An error answer doesn't complete the
    // query, so the callback comes from the time-out, with an empty reply that must not be
    // dereferenced.
    ASSERT_TRUE(QueryServerClient::query(io_service, config.get(), outcome.callback(),
                                         std::chrono::milliseconds(200),
                                         std::chrono::milliseconds(20)));
    ASSERT_TRUE(run_until(io_service, [&] { return outcome.calls > 0; }, 5));
    EXPECT_EQ(outcome.code, VMR_CMD_EXEC_TIMEOUT);
    EXPECT_FALSE(outcome.reply);
    // How many re-sends fit into the wait depends on timing, so only a lower bound is checked.
    EXPECT_GE(refusing.received.size(), 1u);
}

TEST_F(DiscoveryTest, ASilentCandidateGetsReSentRequestsOnItsOwnEnvelope)
{
    LoopbackPeer late(io_service);
    LoopbackPeer silent(io_service);
    ServersConfig config(servers_of({late.endpoint().port(), silent.endpoint().port()}));
    Outcome outcome;
    ASSERT_TRUE(QueryServerClient::query(io_service, config.get(), outcome.callback(),
                                         std::chrono::seconds(5), std::chrono::milliseconds(20)));
    // Answer only the first re-send: the answer still matches the late candidate's request.
    late.set_responder([](const Command& request) {
        // An empty Command means no answer, so the original request, like any re-send after the
        // first, is left unanswered.
        return request->channel() == 1 ? answering(0)(request) : Command();
    });
    ASSERT_TRUE(run_until(io_service, [&] { return outcome.calls > 0; }, 5));
    EXPECT_EQ(outcome.code, 0);
    ASSERT_GE(late.received.size(), 2u);
    // A re-send repeats the data and exchange id of the first request, so an answer to either one
    // matches the same candidate.
    EXPECT_EQ(late.received[1]->data(), late.received[0]->data());
    EXPECT_EQ(late.received[1]->exchangeid(), late.received[0]->exchangeid());
}

TEST_F(DiscoveryTest, NoCandidateThatResolvesMeansNoDiscoveryAndNoCompletion)
{
    // None of the entries gives a host with a port: two lack the port and the third isn't a
    // string. query() reports this by returning false and never calls the callback, so a caller
    // waiting only for completion would wait forever.
    ServersConfig config("[\"127.0.0.1\", \"no-port-here\", 5]");
    Outcome outcome;
    EXPECT_FALSE(QueryServerClient::query(io_service, config.get(), outcome.callback(),
                                          std::chrono::seconds(1)));
    run_until(io_service, [] { return false; }, 0.2);
    EXPECT_EQ(outcome.calls, 0);
}

TEST_F(DiscoveryTest, DuplicateCandidatesAreAskedOnce)
{
    LoopbackPeer peer(io_service);
    const std::string one = std::to_string(peer.endpoint().port());
    ServersConfig config("[\"127.0.0.1:" + one + "\",\"127.0.0.1:" + one + "\"]");
    // Both entries are still present here, so the duplicate is dropped later, inside query().
    EXPECT_EQ(QueryServerClient::candidate_queries(config.get()).size(), 2u);
    Outcome outcome;
    ASSERT_TRUE(QueryServerClient::query(io_service, config.get(), outcome.callback(),
                                         std::chrono::seconds(5)));
    ASSERT_TRUE(run_until(io_service, [&] { return !peer.received.empty(); }, 5));
    run_until(io_service, [] { return false; }, 0.1);
    // The count holds only while the default re-send interval, used here because no fourth
    // argument is given, is longer than the extra 0.1 seconds.
    EXPECT_EQ(peer.received.size(), 1u);
}

TEST_F(DiscoveryTest, TheBuiltInCandidatesAreUsedWithoutSystemServers)
{
    // An empty list counts as no list, so the built-in candidates take its place.
    ServersConfig config("[]");
    const std::vector<NameResolver::Query> queries =
        QueryServerClient::candidate_queries(config.get());
    ASSERT_EQ(queries.size(), 6u);
    EXPECT_EQ(queries[0].host, "query1.invalid");
    EXPECT_EQ(queries[0].port, "7700");
}
