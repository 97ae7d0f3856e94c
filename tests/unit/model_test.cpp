/*
 * Feeds sound and broken JSON to the readers of the model records and checks what they accept,
 * convert and leave out. The text is either parsed first by json() or handed to parse_update_item,
 * which parses it itself. Readers of a single record return a bool and fill an object passed in,
 * while the node and STUN list readers return how many records they took and skip the bad ones.
 * Bad input is mostly tried under EXPECT_NO_THROW, because a refusal has to arrive as a result and
 * not as an exception. The tests share only the helpers and one sample text.
 */
#include "json/JsonUtil.hpp"
#include "model/AutoUpdateItem.hpp"
#include "model/ClientKinds.hpp"
#include "model/NodeServerConfig.hpp"
#include "model/NodeServerGroup.hpp"
#include "model/ServerAddress.hpp"
#include "model/SoftVersion.hpp"
#include "model/StunServer.hpp"
#include "model/VelmoraUpdateInfo.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvantis;

namespace {

// A text that does not parse becomes a null value, so a typing error in a test's JSON shows up as
// a refusal by the reader under test.
Json::Value json(const std::string& text)
{
    boost::shared_ptr<Json::Value> value = parse_json(text);
    return value ? *value : Json::Value();
}

// nested(2) gives "[[1]]"; large depths try the parser's handling of deep input.
std::string nested(int depth)
{
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

const char* const GOOD_ITEM =
    R"({"sid":1,"osid":3,"ver":10014,"guard":3,"host":"/opt/app/bin/app","interval":18000,)"
    R"("ginterval":300,"port":9200})";

} // namespace

TEST(AutoUpdateItem, ReadsTheEightFieldsAndWritesThemBackWithoutTheId)
{
    AutoUpdateItem item;
    // The sample text has no id, so the 7 must still be there after the parse.
    item.id = 7;
    ASSERT_TRUE(parse_update_item(GOOD_ITEM, item));
    EXPECT_EQ(item.sid, 1);
    EXPECT_EQ(item.osid, 3);
    EXPECT_EQ(item.ver, 10014);
    EXPECT_EQ(item.guard, 3);
    EXPECT_EQ(item.host, "/opt/app/bin/app");
    EXPECT_EQ(item.interval, 18000);
    EXPECT_EQ(item.ginterval, 300);
    EXPECT_EQ(item.port, 9200);
    EXPECT_EQ(item.id, 7);

    // The members appear in alphabetical order, not in that of the sample, because JsonCpp keeps
    // object members sorted. The id is absent, as it is no part of the registration.
    EXPECT_EQ(json_to_string(item.to_json()),
              R"({"ginterval":300,"guard":3,"host":"/opt/app/bin/app","interval":18000,)"
              R"("osid":3,"port":9200,"sid":1,"ver":10014})"
              "\n");
    AutoUpdateItem back;
    back.id = 2;
    ASSERT_TRUE(AutoUpdateItem::from_json(item.to_json(), back));
    EXPECT_EQ(back.id, 2);
    // Comparing the written texts covers all eight fields at once; the id, which is not written,
    // is checked separately above.
    EXPECT_EQ(json_to_string(back.to_json()), json_to_string(item.to_json()));
}

TEST(AutoUpdateItem, OptionalFieldsMayBeMissingAndTextNumbersConvert)
{
    AutoUpdateItem item;
    // Numbers given as text are converted, and the fields left out end up as zero or empty.
    ASSERT_TRUE(parse_update_item(R"({"sid":"2","osid":4,"ver":1,"port":"9300"})", item));
    EXPECT_EQ(item.sid, 2);
    EXPECT_EQ(item.port, 9300);
    EXPECT_EQ(item.interval, 0);
    EXPECT_EQ(item.ginterval, 0);
    EXPECT_EQ(item.host, "");
}

TEST(AutoUpdateItem, CopyFieldsKeepsTheIdAndTheRunningStart)
{
    AutoUpdateItem listed;
    listed.id = 4;
    // Marks the listed item as running. Neither this nor the id belongs to the fields that
    // copy_fields_from takes over from the fresh registration.
    listed.last_start.mark();
    AutoUpdateItem fresh;
    ASSERT_TRUE(parse_update_item(GOOD_ITEM, fresh));
    fresh.id = 9;
    listed.copy_fields_from(fresh);
    EXPECT_EQ(listed.id, 4);
    EXPECT_TRUE(listed.last_start.running()) << "a registration does not forget the process";
    EXPECT_EQ(listed.port, 9200);
    const SoftVersion version = listed.soft_version();
    EXPECT_EQ(version.ver, 10014u);
}

TEST(AutoUpdateItem, BadRegistrationTextsFailWithoutThrowing)
{
    const std::string long_text(1500, 'x');
    // Besides texts that are no object at all, these miss the port, have a version of 0, a
    // relative host, or an array or object where a number is needed. 4294967296 is 2 to the power
    // of 32, one more than 32 bits hold: it must be refused, not wrapped round to 0. The depth of
    // 5000 is aimed at the parser itself, the depth of 200 at a single field.
    const std::string cases[] = {
        "",
        "not json",
        "[1]",
        "5",
        "{}",
        R"({"sid":1,"osid":3,"ver":0,"port":9})",
        R"({"sid":1,"osid":3,"ver":1})",
        R"({"sid":1,"osid":3,"ver":1e30,"port":9})",
        R"({"sid":1,"osid":3,"ver":1,"port":"x"})",
        R"({"sid":1,"osid":3,"ver":1,"port":"70000000000"})",
        R"({"sid":1,"osid":3,"ver":1,"port":9,"guard":"abc"})",
        R"({"sid":1,"osid":3,"ver":1,"port":9,"interval":-1e300})",
        R"({"sid":[1],"osid":3,"ver":1,"port":9})",
        R"({"sid":{"a":1},"osid":3,"ver":1,"port":9})",
        R"({"sid":1,"osid":3,"ver":1,"port":9,"host":"bin/app"})",
        R"({"sid":1,"osid":3,"ver":1,"port":9,"host":5})",
        R"({"sid":1,"osid":3,"ver":1,"port":9,"host":")" + long_text + "\"}",
        R"({"sid":1,"osid":3,"ver":1,"port":)" + nested(200) + "}",
        nested(5000),
        R"({"sid":4294967296,"osid":3,"ver":1,"port":9})",
    };
    for (const std::string& text : cases) {
        AutoUpdateItem item;
        // Starts as true, so a call that throws before assigning also fails the check for false.
        bool ok = true;
        EXPECT_NO_THROW(ok = parse_update_item(text, item)) << text;
        EXPECT_FALSE(ok) << text;
    }
}

TEST(VelmoraUpdateInfo, UrlsAreNeededOnlyWhenThereIsAnUpdate)
{
    // Level 0 stands without urls; with level 3 they must be a list with at least one entry. A
    // number in the list is converted to text, but a nested array, or a plain string in place of
    // the list, fails the whole record.
    struct Case {
        const char* text;
        bool ok;
        std::size_t urls;
    } cases[] = {
        {R"({"ver":10015,"level":0})", true, 0},
        {R"({"ver":10015,"level":3})", false, 0},
        {R"({"ver":10015,"level":3,"urls":[]})", false, 0},
        {R"({"ver":10015,"level":3,"urls":[7]})", true, 1},
        {R"({"ver":10015,"level":3,"urls":["http://127.0.0.1/a.zip","b"]})", true, 2},
        {R"({"ver":10015,"level":3,"urls":"http://127.0.0.1/a.zip"})", false, 0},
        {R"({"ver":10015,"level":3,"urls":[[1]]})", false, 0},
        {R"({"ver":1e30,"level":3,"urls":["a"]})", false, 0},
        {R"({"ver":10015,"level":"x","urls":["a"]})", false, 0},
        {R"([1,2])", false, 0},
    };
    for (const Case& c : cases) {
        VelmoraUpdateInfo info;
        // Starts as the opposite of what is expected, so the comparison cannot pass by accident
        // when the call throws.
        bool ok = !c.ok;
        EXPECT_NO_THROW(ok = VelmoraUpdateInfo::from_json(json(c.text), info)) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        // The number of urls is checked only after success; what a failed read leaves in the
        // object is not tested.
        if (c.ok) {
            EXPECT_EQ(info.urls.size(), c.urls) << c.text;
        }
    }
    VelmoraUpdateInfo info;
    ASSERT_TRUE(VelmoraUpdateInfo::from_json(json(R"({"ver":10015,"level":3,"urls":[7]})"), info));
    EXPECT_EQ(info.urls[0], "7");
    EXPECT_EQ(info.ver, 10015u);
}

TEST(NodeServerGroup, NeedsAnIdAndAName)
{
    // The extra member "other" is ignored, while an id of 0 fails here, unlike in the node server
    // list below, where 0 is a usable id.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"id":2,"name":"east","desc":"d","other":1})", true},
        {R"({"id":0,"name":"east"})", false},
        {R"({"id":2,"name":""})", false},
        {R"({"id":"abc","name":"east"})", false},
        {R"([5])", false},
    };
    for (const auto& c : cases) {
        NodeServerGroup group;
        bool ok = !c.ok;
        EXPECT_NO_THROW(ok = NodeServerGroup::from_json(json(c.text), group)) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    NodeServerGroup group;
    // A value that is a bare number, not even a container, has to be refused as well.
    EXPECT_FALSE(NodeServerGroup::from_json(Json::Value(5), group));
}

TEST(NodeServerConfig, ListReaderKeepsGoodRecordsByIdAndSkipsTheRest)
{
    // The first record is good although its address is empty and its port 0: the fields have to be
    // present, not meaningful. Records without an id, ip or port, entries that are no objects and
    // text that is no number are skipped.
    const Json::Value servers = json(R"([
        {"id":0,"ip":"","port":0},
        {"id":3,"ip":"192.0.2.1","port":7000,"name":"first"},
        {"ip":"192.0.2.2","port":7000},
        {"id":4,"port":7000},
        {"id":5,"ip":"192.0.2.5"},
        1, [2], "x", null,
        {"id":"abc","ip":"192.0.2.6","port":7000},
        {"id":6,"ip":"192.0.2.6","port":"x"},
        {"id":3,"ip":"192.0.2.3","port":7003,"name":"later","desc":"d"}
    ])");
    NodeServerCache cache(100);
    int count = -1;
    EXPECT_NO_THROW(count = node_servers_from_json(servers, cache));
    // Three records are taken, ids 0, 3 and 3 again, but the cache holds two, since the later
    // record with id 3 replaces the earlier one.
    EXPECT_EQ(count, 3);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get(3)->name, "later");
    EXPECT_EQ(cache.get(3)->endpoint(),
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.3"), 7003));
    EXPECT_TRUE(cache.find(0));

    NodeServerCache none(100);
    // A value that is no list counts as a list without records.
    EXPECT_EQ(node_servers_from_json(Json::Value(5), none), 0);
}

TEST(NodeServerConfig, BeyondTheLimitTheOldestAreDropped)
{
    Json::Value servers(Json::arrayValue);
    // One record more than the cache holds, in rising order of id, so id 1 is the oldest and the
    // one to go.
    for (int id = 1; id <= 101; ++id) {
        Json::Value server(Json::objectValue);
        server["id"] = id;
        server["ip"] = "192.0.2.1";
        server["port"] = 7000;
        servers.append(server);
    }
    NodeServerCache cache(100);
    // The result counts the records read, not those still in the cache.
    EXPECT_EQ(node_servers_from_json(servers, cache), 101);
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_FALSE(cache.contains(1));
}

TEST(StunServer, RecordsNeedAnAddressOrAHostAndAPort)
{
    // Ids 2, 5 and 7 are kept. Id 1 has no ports, 3 gives them as text, 4 nests an array in the
    // list, and 6 has neither an address nor a host.
    const Json::Value stuns = json(R"([
        {"id":1,"ip":"192.0.2.10"},
        {"id":2,"ip":"192.0.2.11","host":"stun.invalid","ports":[3478,3479],"checknum":2},
        null, 5, [1],
        {"id":3,"ip":"192.0.2.12","ports":"3478"},
        {"id":4,"ip":"192.0.2.13","ports":[[1]]},
        {"id":5,"host":"stun.invalid","ports":[3478]},
        {"id":6,"ports":[3478]},
        {"id":7,"ip":"192.0.2.11","ports":[5000]}
    ])");
    std::vector<StunServer> records;
    std::vector<std::string> hosts;
    int count = -1;
    EXPECT_NO_THROW(count = stun_servers_from_json(stuns, records, hosts));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(records.size(), 3u);
    // Runs parallel to records: the same index belongs to the same server. An entry is filled only
    // where a name still has to be resolved, so id 2, which has both an address and a host, gets
    // an empty one.
    EXPECT_EQ(hosts, (std::vector<std::string>{"", "stun.invalid", ""}));
    EXPECT_EQ(records[0].ip, "192.0.2.11") << "an address is used as it is, never resolved";
    EXPECT_EQ(records[1].ip, "");

    std::vector<StunServer> servers;
    // records[0] and records[2] have the same address, 192.0.2.11. The second call replaces the
    // first record whole, so the ports are those of id 7 alone and not a union.
    add_stun_server(servers, records[0]);
    add_stun_server(servers, records[2]);
    ASSERT_EQ(servers.size(), 1u) << "one record per address, the later one";
    EXPECT_EQ(servers[0].id, 7);
    EXPECT_EQ(servers[0].ports, std::vector<int>{5000});
}

TEST(SoftVersion, AllThreeFieldsAreNeeded)
{
    SoftVersion version{1, 3, 10014};
    EXPECT_EQ(json_to_string(version.to_json()), "{\"osid\":3,\"sid\":1,\"ver\":10014}\n");
    // The nines show that a failed read leaves the object as it was.
    SoftVersion untouched{9, 9, 9};
    EXPECT_FALSE(SoftVersion::from_json(json(R"({"sid":1,"osid":3})"), untouched));
    EXPECT_EQ(untouched.sid, 9);

    VelmoraSoftVersions list;
    // An empty list is a failure, and so is one in which no entry can be used.
    EXPECT_FALSE(VelmoraSoftVersions::from_json(Json::Value(Json::arrayValue), list));
    EXPECT_FALSE(VelmoraSoftVersions::from_json(json(R"([{"sid":1}])"), list));
    // One bad entry among good ones is skipped and does not fail the list, in contrast to a list
    // with nothing but bad ones.
    ASSERT_TRUE(VelmoraSoftVersions::from_json(
        json(R"([{"sid":1,"osid":3,"ver":5},{"sid":1,"osid":4,"ver":"x"},{"sid":2,"osid":3,"ver":6}])"),
        list));
    EXPECT_EQ(find_soft_version(list, 2, 3), 6u);
    // 0 stands for "not found", here because the entry with the version "x" was skipped.
    EXPECT_EQ(find_soft_version(list, 1, 4), 0u);
}

TEST(ServerAddress, ChecksAndDefaults)
{
    ServerAddress address;
    ASSERT_TRUE(ServerAddress::from_json(json(R"({"ip":"192.0.2.1","port":11,"timeout":3})"), address));
    // A timeout of 3 does not fail the record but comes out as 5.
    EXPECT_EQ(address.timeout, 5);
    // Together with the accepted 11 above, this fixes the lowest usable port.
    EXPECT_FALSE(ServerAddress::from_json(json(R"({"ip":"192.0.2.1","port":10})"), address));
    EXPECT_FALSE(ServerAddress::from_json(json(R"({"ip":"","port":80})"), address));
    EXPECT_FALSE(ServerAddress::from_json(json(R"({"ip":"a","port":80,"type":-1})"), address));
}

TEST(ClientKinds, Lookups)
{
    EXPECT_STREQ(client_kind_name(2), "TERMINAL");
    // An unknown number gives a null pointer, which callers have to check before using it as text;
    // an unknown name gives 0 below.
    EXPECT_EQ(client_kind_name(11), nullptr);
    EXPECT_EQ(client_kind_from_name("nodeserver"), 6);
    // One letter too many is no match, so the whole name counts and not its beginning.
    EXPECT_EQ(client_kind_from_name("NODESERVERS"), 0);
    EXPECT_EQ(osid_to_osname(4), "LINUX64");
    EXPECT_EQ(osid_to_osname(0), "Unknown");
    EXPECT_EQ(osid_to_osname(7), "Unknown");
    // "linux" is the beginning of "linux64" but has an id of its own, so a match on the beginning
    // alone would mix up the two.
    EXPECT_EQ(velmroa_convert_to_osid("linux64"), 4);
    EXPECT_EQ(velmroa_convert_to_osid("linux"), 3);
    EXPECT_EQ(velmroa_convert_to_osid("plan9"), 0);
}
