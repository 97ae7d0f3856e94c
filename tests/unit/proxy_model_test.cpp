/*
 * Checks the JSON readers and writers of the proxy records, along with the caches, endpoints and
 * time stamps around them. Text goes through json() into a Json::Value and from there into a
 * record; check_reader tests the result and the log line, and round_trip sends a record out to
 * JSON and back. Readers are expected to answer false on bad input and not to throw. The list
 * readers put records into caches with a limit, where a full cache drops its oldest entry and logs
 * an error.
 */
#include "test_support.hpp"

#include "model/ClientAddress.hpp"
#include "model/ClientServiceAddress.hpp"
#include "model/LastSeen.hpp"
#include "model/NameDataRecord.hpp"
#include "model/NameValue.hpp"
#include "model/NodeServiceAddress.hpp"
#include "model/ProxyClientInfo.hpp"
#include "model/ProxyDomain.hpp"
#include "model/ProxyServiceConfig.hpp"
#include "model/ProxyServiceRalm.hpp"
#include "model/SServiceConfig.hpp"
#include "model/UserServiceAddress.hpp"
#include "model/VersionedServerAddress.hpp"
#include "util/TimeUtil.hpp"
#include "json/JsonUtil.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace orvantis;
using test_support::LogCapture;

namespace {

Json::Value json(const std::string& text)
{
    boost::shared_ptr<Json::Value> value = parse_json(text);
    // Text that does not parse gives a null value, so a typing error in a test shows as a failed
    // read and not as a null pointer being followed.
    return value ? *value : Json::Value();
}

// A reader case: the JSON text, whether it reads, and the log line it must write ("" for
// none in particular).
struct Case {
    const char* text;
    bool ok;
    const char* line;
};

// Runs every case through Record::from_json on a fresh record.
template <class Record> void check_reader(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        const LogCapture log;
        Record record;
        // Starts as the opposite of the expected result; a reader that throws leaves it unchanged
        // and fails the next check as well.
        bool ok = !c.ok;
        EXPECT_NO_THROW(ok = Record::from_json(json(c.text), record));
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

// Reads text, writes the record, reads that back and expects the same JSON text.
template <class Record> std::string round_trip(const std::string& text)
{
    // The comparison is between the first and second written text and not with the input, since
    // the writer adds keys that the input left out. The written text is returned for callers that
    // want to check it exactly.
    Record first;
    EXPECT_TRUE(Record::from_json(json(text), first)) << text;
    const std::string written = json_to_string(first.to_json());
    Record second;
    EXPECT_TRUE(Record::from_json(json(written), second)) << written;
    EXPECT_EQ(json_to_string(second.to_json()), written);
    return written;
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// Builds an array of count objects numbered from 1. With "username", "u" and the rest
// ,"password":"p" the first is {"username":"u1","password":"p"}. The rest is pasted in before the
// closing brace, so it has to bring its own leading comma.
Json::Value numbered(const char* key, const char* prefix, int count, const char* rest)
{
    Json::Value list(Json::arrayValue);
    for (int i = 1; i <= count; ++i)
        list.append(json(std::string("{\"") + key + "\":\"" + prefix + std::to_string(i) + "\"" +
                         rest + "}"));
    return list;
}

} // namespace

TEST(ProxyServiceConfig, ReaderChecksItsKeysAndFailsOnWrongTypes)
{
    // A missing id and an id of 0 are both refused, each with its own line. A number too large for
    // its field, such as 1e30, is treated like a wrong type, and so is a list nested inside users.
    check_reader<ProxyServiceConfig>({
        {R"({"id":3,"name":"web","localPort":80})", true, ""},
        {R"({"name":"web","localPort":80})", false, "[ERROR]: No id key!\n"},
        {R"({"id":0,"name":"web","localPort":80})", false, "[ERROR]: No id value!\n"},
        {R"({"id":3,"localPort":80})", false, "[ERROR]: No name key!\n"},
        {R"({"id":3,"name":"web"})", false, "[ERROR]: No localPort key!\n"},
        {R"({"id":"x","name":"web","localPort":80})", false, "Bad json value for key:id"},
        {R"({"id":3,"name":"web","localPort":1e30})", false, "Bad json value for key:localPort"},
        {R"({"id":3,"name":"web","localPort":80,"users":"bob"})", false, "key:users"},
        {R"({"id":3,"name":"web","localPort":80,"users":[["bob"]]})", false, "key:users"},
        {R"({"id":3,"name":"web","localPort":80,"domains":{"a":1}})", false, "key:domains"},
        {R"({"id":3,"name":"web","localPort":80,"status":"up"})", false, "key:status"},
        {R"([{"id":3}])", false, "Json value is not an object"},
    });
}

TEST(ProxyServiceConfig, ReadsDefaultsDomainsUsersAndTheSystemDomain)
{
    const LogCapture log;
    ProxyServiceConfig service;
    ASSERT_TRUE(ProxyServiceConfig::from_json(
        json(R"({"id":3,"type":1,"name":"web","localPort":8080,"users":["bob","al",7,"bob"],
                 "domains":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},
                            {"name":"e","ofurl":"http://127.0.0.1/","system":1,"status":2}],
                 "sysdomain":"sys.example","serviceport":9000})"),
        service));
    EXPECT_EQ(service.localAddr, "127.0.0.1");
    EXPECT_EQ(service.local_endpoint(),
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080));
    // The number 7 is read as text, the second "bob" collapses in the set, and the set's order
    // puts "7" first.
    EXPECT_EQ(service.users, (std::set<std::string>{"7", "al", "bob"}));
    std::vector<std::string> names;
    for (const ProxyDomainCache::entry_type& domain : service.domains)
        names.push_back(domain.first);
    // Five domains meet a limit of four, so the fifth put drops "a", the first one read, and logs
    // the limit once.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "e"}));
    EXPECT_EQ(count_of(log.text(), "[ERROR]: Extend the limit domains limit:4\n"), 1u);
    EXPECT_TRUE(service.domains.get("e")->system);
    EXPECT_EQ(service.domains.get("e")->status, 2);
    // In JSON the system domain is just a string; the reader makes a ProxyDomain from it and sets
    // its system flag.
    ASSERT_TRUE(service.sysdomain);
    EXPECT_EQ(service.sysdomain->name, "sys.example");
    EXPECT_TRUE(service.sysdomain->system);
    EXPECT_EQ(service.serviceport, 9000);
    // The input has no status key, and the service reads as 0.
    EXPECT_EQ(service.status, 0);
    EXPECT_TRUE(service.ralms.empty());
}

TEST(ProxyServiceConfig, WriterRoundTrips)
{
    const std::string written = round_trip<ProxyServiceConfig>(
        R"({"id":3,"type":1,"name":"web","localAddr":"192.0.2.7","localPort":8080,
            "users":["bob","al"],"disabled":1,"domains":[{"name":"b"},{"name":"a","system":true}],
            "sysdomain":"sys","serviceport":9000,"status":5})");
    // Object keys come out sorted by name. The arrays differ: domains keep the order in which they
    // were read, so "b" stays before "a", while users come from a set and are sorted. A domain
    // without a status key is written with 0.
    EXPECT_EQ(written,
              R"({"disabled":1,"domains":[{"name":"b","ofurl":"","status":0,"system":false},)"
              R"({"name":"a","ofurl":"","status":0,"system":true}],"id":3,)"
              R"("localAddr":"192.0.2.7","localPort":8080,"name":"web","serviceport":9000,)"
              R"("status":5,"sysdomain":"sys","type":1,"users":["al","bob"]})"
              "\n");
    ProxyServiceConfig bare;
    // Without a system domain the key is left out entirely instead of being written empty.
    EXPECT_FALSE(bare.to_json().isMember("sysdomain"));
}

TEST(ProxyServiceConfig, LoaderTakesKnownUsersAndDropsTheOthers)
{
    // Unlike from_json, this loader accepts a service without an id, and it checks the names in
    // users against the records in known.
    ProxyServiceRalmCache known(10);
    ralms_from_json(json(R"([{"username":"alice","password":"a1"},
                             {"username":"bob","password":"b1"}])"),
                    known);
    ProxyServiceConfig service;
    // This name must be gone afterwards: the loader replaces the earlier users and does not add to
    // them.
    service.users.insert("old");
    const LogCapture log;
    ASSERT_TRUE(service.load_with_users(
        json(R"({"name":"web","localPort":80,"users":["alice","carol","bob","dave"]})"), known));
    EXPECT_EQ(service.users, (std::set<std::string>{"alice", "bob"}));
    ASSERT_EQ(service.ralms.size(), 2u);
    // Both caches must give the same record for "bob", so the service refers to the known entry
    // and does not make one of its own.
    EXPECT_EQ(service.ralms.get("bob"), known.get("bob"));
    EXPECT_EQ(service.localAddr, "127.0.0.1");
    // An unknown name costs one log line and is left out, but the load as a whole still succeeds.
    // Comparing the full text also shows that alice and bob log nothing.
    EXPECT_EQ(log.text(), "[ERROR]: Service add user ralm failed due to not found:carol\n"
                          "[ERROR]: Service add user ralm failed due to not found:dave\n");

    const struct {
        const char* text;
        const char* line;
    } bad[] = {
        {R"({"localPort":80})", "[ERROR]: No name key!\n"},
        {R"({"name":"web"})", "[ERROR]: No localPort key!\n"},
        {R"({"name":"web","localPort":80,"users":{"alice":1}})", "key:users"},
        {R"(["web"])", "Json value is not an object"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        const LogCapture bad_log;
        // Starts as true so that the false expected below must come from the loader.
        bool ok = true;
        EXPECT_NO_THROW(ok = service.load_with_users(json(c.text), known));
        EXPECT_FALSE(ok);
        EXPECT_TRUE(bad_log.contains(c.line)) << bad_log.text();
    }
}

TEST(ProxyDomain, SetDomainsStatusSetsEveryCachedDomain)
{
    ProxyDomainCache domains(4);
    ASSERT_EQ(domains_from_json(json(R"([{"name":"a","status":2},{"name":"b"}])"), domains), 2);
    // A cache can hold a null pointer under a name, and setting the status has to pass over it
    // without following it.
    domains.put("none", boost::shared_ptr<ProxyDomain>());
    set_domains_status(domains, 7);
    EXPECT_EQ(domains.get("a")->status, 7);
    EXPECT_EQ(domains.get("b")->status, 7);

    ProxyDomainCache empty(4);
    EXPECT_NO_THROW(set_domains_status(empty, 7));
}

TEST(ProxyServiceConfig, SetDomainsStatusSetsTheSystemDomainWhenThereIsOne)
{
    const char* domains = R"("domains":[{"name":"a"},{"name":"b","status":3}])";
    // Both forms are needed because the system domain is a pointer outside the domains cache: it
    // has to be set separately when there is one and left alone when it is null.
    for (const bool with_sysdomain : {true, false}) {
        SCOPED_TRACE(with_sysdomain);
        ProxyServiceConfig service;
        const std::string text = std::string(R"({"id":3,"name":"web","localPort":8080,)") +
                                 domains + (with_sysdomain ? R"(,"sysdomain":"sys"})" : "}");
        ASSERT_TRUE(ProxyServiceConfig::from_json(json(text), service));
        service.status = 11;
        service.set_domains_status(-5);
        EXPECT_EQ(service.domains.get("a")->status, -5);
        EXPECT_EQ(service.domains.get("b")->status, -5);
        ASSERT_EQ(bool(service.sysdomain), with_sysdomain);
        if (service.sysdomain) {
            EXPECT_EQ(service.sysdomain->status, -5);
        }
        // The status of the service is separate from that of its domains and must keep its value.
        EXPECT_EQ(service.status, 11);
    }
}

TEST(ProxyServiceConfig, ListReaderKeysByIdAndLogsWhenFull)
{
    const LogCapture log;
    ProxyServiceConfigCache cache(2);
    // The result counts the records that were read, not those still in the cache. The entry with
    // id 0 is skipped, which leaves three; a limit of two then drops id 1.
    EXPECT_EQ(proxy_services_from_json(json(R"([{"id":1,"name":"a","localPort":1},{"id":0},
                                              {"id":2,"name":"b","localPort":2},
                                              {"id":3,"name":"c","localPort":3}])"),
                                       cache),
              3);
    EXPECT_FALSE(cache.contains(1));
    EXPECT_EQ(cache.get(3)->name, "c");
    EXPECT_TRUE(log.contains("[ERROR]: Extend the limit services limit:2\n"));
    // A value that is not a list reads as zero services.
    EXPECT_EQ(proxy_services_from_json(Json::Value("x"), cache), 0);
}

TEST(ProxyServiceRalm, ReaderNeedsAUserNameAndAPassword)
{
    // A missing key and an empty value are both refused, but with different lines: the first names
    // the key, the second covers both fields.
    check_reader<ProxyServiceRalm>({
        {R"({"username":"bob","password":"pw","disabled":1,"realName":"Bob","phone":"1"})", true,
         ""},
        {R"({"password":"pw"})", false, "[ERROR]: No username key!\n"},
        {R"({"username":"bob"})", false, "[ERROR]: No password key!\n"},
        {R"({"username":"bob","password":""})", false,
         "[ERROR]: Parser ralm config failed,username or password is empty!\n"},
        {R"({"username":"","password":"pw"})", false,
         "[ERROR]: Parser ralm config failed,username or password is empty!\n"},
        {R"({"username":"bob","password":"pw","disabled":"yes"})", false, "key:disabled"},
        {R"(["bob","pw"])", false, "Json value is not an object"},
    });
    round_trip<ProxyServiceRalm>(
        R"({"username":"bob","password":"pw","disabled":1,"realName":"Bob","phone":"1"})");
}

TEST(ProxyServiceRalm, ListReaderKeepsTheLastFourAndLogsTheFifthPut)
{
    const LogCapture log;
    ProxyServiceRalmCache cache(4);
    // The result is 5 although four records remain; u1 was dropped by the fifth put, which is also
    // the single line in the log.
    EXPECT_EQ(ralms_from_json(numbered("username", "u", 5, R"(,"password":"p")"), cache), 5);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.contains("u1"));
    EXPECT_EQ(log.text(), "[ERROR]: Extend the limit ralm limit:4\n");
}

TEST(SServiceConfig, ReaderNeedsAnIdAndTheListReaderLogsWhenFull)
{
    check_reader<SServiceConfig>({
        {R"({"id":2,"port":80,"cname":"c","host":"127.0.0.1"})", true, ""},
        {R"({"port":80})", false, ""},
        {R"({"id":2,"port":"eighty"})", false, "key:port"},
    });
    round_trip<SServiceConfig>(R"({"id":2,"port":80,"cname":"c","host":"127.0.0.1"})");

    const LogCapture log;
    SServiceConfigCache cache(1);
    // The entry without an id is skipped and not counted, and the reading goes on behind it. The
    // second record then pushes the first out of a cache of one.
    EXPECT_EQ(sservice_configs_from_json(json(R"([{"id":1},{"port":2},{"id":2}])"), cache), 2);
    EXPECT_TRUE(cache.contains(2));
    EXPECT_EQ(log.text(), "[ERROR]: Extend the limit SServiceConfig limit:1\n");
}

TEST(ProxyDomain, ReaderFailsOnlyOnWrongTypes)
{
    // A domain built in code starts with -81. One read from JSON without a status key gets 0
    // instead, as the written text in the service test above shows.
    EXPECT_EQ(ProxyDomain().status, -81);
    check_reader<ProxyDomain>({
        {R"({"name":"a","ofurl":"u","system":true,"status":2})", true, ""},
        {R"({"ofurl":"u"})", true, ""},
        {R"({"name":"a","system":"maybe"})", false, "key:system"},
        {R"([7])", false, "Json value is not an object"},
    });
    round_trip<ProxyDomain>(R"({"name":"a","ofurl":"u","system":true,"status":2})");
}

TEST(ProxyClientInfo, ReaderNeedsBothIdsAndTheCopyHasAnEmptyCache)
{
    check_reader<ProxyClientInfo>({
        {R"({"userid":5000000000,"clientid":4000000000,"psid":1,"ip":"127.0.0.1","port":9})", true,
         ""},
        {R"({"userid":0,"clientid":4})", false, "[INFO]: userid or clientid is ZERO!\n"},
        {R"({"userid":5})", false, "[INFO]: userid or clientid is ZERO!\n"},
        {R"({"userid":5,"clientid":-1})", false, "key:clientid"},
        {R"({"userid":1e30,"clientid":4})", false, "key:userid"},
    });
    round_trip<ProxyClientInfo>(
        R"({"userid":5000000000,"clientid":4000000000,"psid":1,"ip":"127.0.0.1","port":9})");

    ProxyClientInfo client;
    ASSERT_TRUE(ProxyClientInfo::from_json(
        json(R"({"userid":5000000000,"clientid":4,"psid":1,"ip":"127.0.0.1","port":65545})"),
        client));
    // 65545 is 65536 + 9, so the endpoint keeps 9.
    EXPECT_EQ(client.endpoint().port(), 9);
    const boost::shared_ptr<ProxyClientInfo> copy = make_proxy_client_info(client);
    // The JSON text stands in for a comparison of the fields; the services cache is checked
    // separately, as the copy gets one of its own with a limit of 20.
    EXPECT_EQ(json_to_string(copy->to_json()), json_to_string(client.to_json()));
    EXPECT_TRUE(copy->services.empty());
    EXPECT_EQ(copy->services.limit(), 20u);
}

TEST(ValueRecords, ReadersCheckWhatTheyMustAndFailOnWrongTypes)
{
    check_reader<NodeServiceAddress>({
        {R"({"id":1,"nodesid":2,"ip":"127.0.0.1","port":9,"svhttp":true,"version":3})", true, ""},
        {R"({"id":0,"ip":"127.0.0.1"})", false, "[ERROR]: parse failed not id!\n"},
        {R"({"id":1,"ip":""})", false, "[ERROR]: No ip parser failed.\n"},
        {R"({"id":1,"ip":"127.0.0.1","svhttp":[true]})", true, ""},
        {R"({"id":1,"ip":"127.0.0.1","nodesid":"n"})", false, "key:nodesid"},
    });
    check_reader<NameDataRecord>({
        {R"({"name":"n","data":"d","type":"t","resolved":true})", true, ""},
        {R"({"data":"d"})", false, "[ERROR]: name is empty!\n"},
        {R"({"name":"n","data":""})", false, "[ERROR]: data is empty!\n"},
        {R"({"name":"n","data":{"d":1}})", false, "[ERROR]: data is empty!\n"},
    });
    check_reader<NameValue>({
        {R"({"name":"n","value":"v"})", true, ""},
        {R"({"value":"v"})", false, "[ERROR]: Name is empty!\n"},
        {R"([1])", false, "Json value is not an object"},
    });
    // These last four records have no required keys, so an empty object reads well, and a value of
    // the wrong type or out of range is what makes them fail: 1e10 is too large for clientid, and
    // version cannot be negative.
    check_reader<UserServiceAddress>({
        {R"({})", true, ""},
        {R"({"userid":"u"})", false, "key:userid"},
    });
    check_reader<ClientServiceAddress>({
        {R"({})", true, ""},
        {R"({"clientid":1e10})", false, "key:clientid"},
    });
    check_reader<ClientAddress>({
        {R"({})", true, ""},
        {R"({"port":"p"})", false, "key:port"},
    });
    check_reader<VersionedServerAddress>({
        {R"({})", true, ""},
        {R"({"version":-1})", false, "key:version"},
    });
}

TEST(ValueRecords, WritersRoundTrip)
{
    round_trip<UserServiceAddress>(
        R"({"userid":5000000000,"serviceid":1,"serverid":2,"type":3,"addr":"127.0.0.1","port":9})");
    round_trip<ClientServiceAddress>(
        R"({"userid":5000000000,"clientid":4000000000,"host":"h","port":9,"serviceid":1,"type":2})");
    // The user id is negative here, so the sign has to survive the way out and back.
    round_trip<ClientAddress>(R"({"userid":-5,"clientid":4,"host":"127.0.0.1","port":9})");
    round_trip<VersionedServerAddress>(
        R"({"id":1,"ip":"127.0.0.1","port":9,"domain":"d","version":4000000000})");
    round_trip<NodeServiceAddress>(
        R"({"id":1,"nodesid":2,"ip":"127.0.0.1","port":9,"svhttp":true,"version":3})");
    round_trip<NameValue>(R"({"name":"n","value":"v"})");

    NameDataRecord record;
    record.name = "n";
    record.data = "d";
    record.resolved = true;
    // type was not set and is still written, as an empty string.
    EXPECT_EQ(json_to_string(record.to_json()),
              "{\"data\":\"d\",\"name\":\"n\",\"resolved\":true,\"type\":\"\"}\n");
    NameDataRecord back;
    ASSERT_TRUE(NameDataRecord::from_json(record.to_json(), back));
    EXPECT_FALSE(back.resolved); // a state of this process, never read from JSON
}

TEST(ValueRecords, EndpointsTakeTheAddressAndTheLowSixteenBitsOfThePort)
{
    const boost::asio::ip::udp::endpoint expected(boost::asio::ip::make_address("127.0.0.1"), 9);
    UserServiceAddress user;
    // The record accepts a port above 65535; the cut to sixteen bits, 65545 to 9, happens when the
    // endpoint is made.
    ASSERT_TRUE(UserServiceAddress::from_json(json(R"({"addr":"127.0.0.1","port":65545})"), user));
    EXPECT_EQ(user.endpoint(), expected);
    ClientAddress client;
    ASSERT_TRUE(ClientAddress::from_json(json(R"({"host":"127.0.0.1","port":9})"), client));
    EXPECT_EQ(client.endpoint(), expected);
    NodeServiceAddress node;
    ASSERT_TRUE(NodeServiceAddress::from_json(json(R"({"id":1,"ip":"127.0.0.1","port":9})"), node));
    EXPECT_EQ(node.endpoint(), expected);
}

TEST(LastSeen, TellsWhetherAStampIsRecent)
{
    std::int64_t seen = 0;
    mark_seen_now(seen);
    // One second of difference is allowed, as the clock may tick between the two readings.
    EXPECT_LE(std::abs(seen - unix_time_seconds()), 1);
    EXPECT_TRUE(seen_within(seen, 60));
    // The limit itself is excluded: an age of 0 is not within 0 seconds.
    EXPECT_FALSE(seen_within(seen, 0));
    EXPECT_FALSE(seen_within(seen - 100, 50));
    // A stamp from the future, as after the clock was set back, counts as recent however small the
    // window.
    EXPECT_TRUE(seen_within(seen + 100, 1));
    // Subtracting the smallest 64-bit value from the current time would overflow, so the extremes
    // must be handled without that subtraction and give "not recent".
    EXPECT_FALSE(seen_within(std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max()));
}
