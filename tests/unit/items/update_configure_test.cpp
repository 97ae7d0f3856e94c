/*
 * Checks how the list of update items is loaded from its JSON file, changed in memory and saved
 * again. The fixture gives each test its own folder with a config.ini that names the items file,
 * and the tests write or read that file directly to see both sides. Entries are kept by age, at
 * most 20, with one per host and an id given on adding. Saved text is compared byte for byte, so
 * the JSON helpers below must build just what a save writes.
 */
#include "test_support.hpp"

#include "items/UpdateConfigure.hpp"
#include "json/JsonUtil.hpp"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

using orvantis::AutoUpdateItem;
using orvantis::update::AutoUpdateItemPtr;
using orvantis::update::UpdateConfigure;
using test_support::TempFolder;

namespace {

// The members stand in alphabetical order without spaces, as a save writes them; another order
// would break the comparisons with the saved file.
std::string item_json(const std::string& host, int ver = 10014, int port = 9200)
{
    return R"({"ginterval":300,"guard":3,"host":")" + host + R"(","interval":18000,"osid":4,"port":)" +
           std::to_string(port) + R"(,"sid":1,"ver":)" + std::to_string(ver) + "}";
}

std::string array_of(const std::vector<std::string>& elements)
{
    // While text is only "[" its size is 1 and no comma is put in; from the second element on it
    // is longer.
    std::string text = "[";
    for (const std::string& element : elements)
        text += (text.size() > 1 ? "," : "") + element;
    return text + "]\n";
}

// A config.ini whose System.items names items.json in the same throwaway folder.
class ItemsFile : public ::testing::Test {
protected:
    ItemsFile()
    {
        test_support::write_file(folder / "config.ini",
                                 "[System]\nitems = " + (folder / "items.json") + "\n");
    }
    void write_items(const std::string& text) { test_support::write_file(folder / "items.json", text); }
    std::string items() { return test_support::read_file(folder / "items.json"); }
    // The ids in the order of the list, which is the order of age and need not be the order of the
    // numbers.
    std::vector<int> ids(const UpdateConfigure& configure)
    {
        std::vector<int> result;
        for (const auto& entry : configure.items())
            result.push_back(entry.first);
        return result;
    }
    // An item not yet in any list. Its id comes from add_item().
    AutoUpdateItemPtr item(const std::string& host)
    {
        AutoUpdateItemPtr value = boost::make_shared<AutoUpdateItem>();
        AutoUpdateItem::from_json(*orvantis::parse_json(item_json(host)), *value);
        return value;
    }

    TempFolder folder;
};

} // namespace

TEST_F(ItemsFile, TwentyFiveItemsKeepTheLastTwentyInOrder)
{
    std::vector<std::string> elements;
    for (int n = 0; n < 25; ++n)
        elements.push_back(item_json("/opt/p" + std::to_string(n) + "/bin/p"));
    write_items(array_of(elements));
    const test_support::LogCapture log;
    UpdateConfigure configure(folder / "config.ini");
    ASSERT_TRUE(configure.load_items());
    EXPECT_EQ(configure.items().size(), 20u);
    EXPECT_EQ(configure.items().begin()->second->host, "/opt/p5/bin/p");
    // Hosts p0 to p4 are dropped, each with its own warning, and p5 to p24 stay. The "/bin/p"
    // after the number keeps p1 from matching the line of p10.
    for (int n = 0; n < 25; ++n)
        EXPECT_EQ(log.contains("[WARNING]: More than 20 items,dropped the oldest:/opt/p" +
                               std::to_string(n) + "/bin/p\n"),
                  n < 5)
            << n;
    ASSERT_TRUE(configure.save_items());
    EXPECT_EQ(items(), array_of(std::vector<std::string>(elements.begin() + 5, elements.end())));
}

TEST_F(ItemsFile, DuplicateHostsMergeIntoTheFirstEntrysPlace)
{
    write_items(array_of({item_json("/opt/a/bin/a", 1), item_json("/opt/b/bin/b"),
                          item_json("/opt/a/bin/a", 2)}));
    UpdateConfigure configure(folder / "config.ini");
    ASSERT_TRUE(configure.load_items());
    // Three entries, two hosts: the third merges into the first, keeps id 1 and brings its newer
    // ver of 2, while b stays second with id 2.
    EXPECT_EQ(ids(configure), (std::vector<int>{1, 2}));
    EXPECT_EQ(configure.find_item(1)->ver, 2);
    EXPECT_EQ(configure.find_item_by_host("/opt/b/bin/b")->id, 2);
}

TEST_F(ItemsFile, BadEntriesAreSkippedAndTheOthersLoad)
{
    // Refused in turn: a ver of 0, a number, an array, and an object without a host whose port is
    // no number. One bad entry does not spoil the rest.
    write_items(array_of({item_json("/opt/a/bin/a", 0), "5", "[1]",
                          R"({"sid":1,"osid":4,"ver":1,"port":"x"})", item_json("/opt/b/bin/b")}));
    UpdateConfigure configure(folder / "config.ini");
    ASSERT_TRUE(configure.load_items());
    ASSERT_EQ(configure.items().size(), 1u);
    EXPECT_EQ(configure.items().begin()->second->host, "/opt/b/bin/b");
    // Skipped entries use up no id, so the only good one, though fifth in the file, gets 1.
    EXPECT_EQ(configure.items().begin()->first, 1);
}

TEST_F(ItemsFile, DocumentsWithoutItems)
{
    // Whether the text is empty, broken, or valid JSON without any items, loading reports false
    // and leaves the list empty.
    for (const char* text : {"", "null\n", "[]", "{}", "7", "not json", "{\"a\":1}"}) {
        write_items(text);
        UpdateConfigure configure(folder / "config.ini");
        EXPECT_FALSE(configure.load_items()) << text;
        EXPECT_TRUE(configure.items().empty()) << text;
    }
}

TEST_F(ItemsFile, AnItemsFileThatDoesNotParseIsKeptBesideBeforeAnySave)
{
    const test_support::LogCapture log;
    const std::string bad = folder / "items.json.bad";
    // Each pass replaces the kept file of the pass before, so its content must match the current
    // text. Empty text counts as unreadable too.
    for (const char* text : {"[{\"sid\":1,", "not json", ""}) {
        SCOPED_TRACE(text);
        write_items(text);
        UpdateConfigure configure(folder / "config.ini");
        EXPECT_FALSE(configure.load_items());
        EXPECT_EQ(test_support::read_file(bad), text);
        // The file is moved and not copied, so the save below starts a new items.json and cannot
        // overwrite the only copy of the bad text.
        EXPECT_FALSE(boost::filesystem::exists(folder / "items.json"));
        EXPECT_TRUE(log.contains("[ERROR]: Unreadable items file kept as:" + bad + "\n"));
        configure.add_item(item("/opt/a/bin/a"));
        EXPECT_TRUE(configure.save_items());
        EXPECT_EQ(test_support::read_file(bad), text) << "the save leaves the kept file alone";
    }
    // A missing file, or one that parses, is not kept.
    boost::filesystem::remove(bad);
    // "7" is valid JSON although it is no list, so it stays where it is.
    write_items("7");
    UpdateConfigure configure(folder / "config.ini");
    configure.load_items();
    boost::filesystem::remove(folder / "items.json");
    configure.load_items();
    EXPECT_FALSE(boost::filesystem::exists(bad));
}

TEST_F(ItemsFile, LoadingRemovesTheTemporaryFilesOfKilledSaves)
{
    write_items(array_of({item_json("/opt/a/bin/a")}));
    // A leftover is known by its name: the items file's own, then a further part and .tmp.
    test_support::write_file(folder / "items.json.1a2b3c4d.tmp", "[");
    UpdateConfigure configure(folder / "config.ini");
    EXPECT_TRUE(configure.load_items());
    EXPECT_FALSE(boost::filesystem::exists(folder / "items.json.1a2b3c4d.tmp"));
}

TEST_F(ItemsFile, FreedIdsAreReusedAndAnEmptyListSavesAsNull)
{
    UpdateConfigure configure(folder / "config.ini");
    for (const char* host : {"/a", "/b", "/c"})
        configure.add_item(item(host));
    EXPECT_TRUE(configure.remove_item(2));
    // The id is already gone, so the second removal changes nothing and says so.
    EXPECT_FALSE(configure.remove_item(2));
    const AutoUpdateItemPtr added = configure.add_item(item("/d"));
    // The freed 2 is given out again rather than 4, but the new item goes to the end of the list,
    // hence 1, 3, 2.
    EXPECT_EQ(added->id, 2);
    EXPECT_EQ(ids(configure), (std::vector<int>{1, 3, 2}));

    for (int id : {1, 2, 3})
        configure.remove_item(id);
    ASSERT_TRUE(configure.save_items());
    EXPECT_EQ(items(), "null\n");
}

TEST_F(ItemsFile, MergeKeepsIdAndPlaceAndTheLimitDropsTheOldest)
{
    const test_support::LogCapture log;
    UpdateConfigure configure(folder / "config.ini");
    for (int n = 0; n < 20; ++n)
        configure.add_item(item("/p" + std::to_string(n)));
    AutoUpdateItemPtr merged = item("/p0");
    merged->ver = 99;
    // The host is already in the list, so this replaces the item's data under id 1. The list stays
    // at 20 and nothing is dropped.
    EXPECT_EQ(configure.add_item(merged)->id, 1);
    EXPECT_EQ(configure.find_item(1)->ver, 99);

    EXPECT_FALSE(log.contains("dropped the oldest"));

    AutoUpdateItemPtr dropped;
    // The second argument receives the item that had to go, so the caller can learn which one it
    // was. Merging did not make /p0 any younger: it is still the oldest.
    const AutoUpdateItemPtr newest = configure.add_item(item("/p20"), &dropped);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->host, "/p0");
    EXPECT_TRUE(log.contains("[WARNING]: More than 20 items,dropped the oldest:/p0\n"));
    // 21, not the 1 of the item that was dropped.
    EXPECT_EQ(newest->id, 21);
    EXPECT_EQ(configure.items().size(), 20u);
    EXPECT_FALSE(configure.find_item_by_host("/p0"));
}

TEST_F(ItemsFile, FindBySidGivesTheOlder)
{
    UpdateConfigure configure(folder / "config.ini");
    // Both items have sid 1, the fixed value in item_json(), so the search has two matches and
    // must give the one added first.
    configure.add_item(item("/a"));
    configure.add_item(item("/b"));
    EXPECT_EQ(configure.find_item_by_sid(1)->host, "/a");
    EXPECT_FALSE(configure.find_item_by_sid(9));
}

TEST_F(ItemsFile, ASaveOfWhatTheFileHoldsAlreadyLeavesTheFileAsItIs)
{
    UpdateConfigure configure(folder / "config.ini");
    configure.add_item(item("/opt/a/bin/a"));
    ASSERT_TRUE(configure.save_items());
    struct stat before;
    ASSERT_EQ(::stat((folder / "items.json").c_str(), &before), 0);
    ASSERT_TRUE(configure.save_items());
    struct stat after;
    ASSERT_EQ(::stat((folder / "items.json").c_str(), &after), 0);
    // The same inode number means the file was not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written again";

    write_items(array_of({item_json("/opt/other/bin/other")})); // changed by someone else
    // The save compares with what the file holds now, not with what this object saved last.
    // Otherwise it would take its unchanged list as saved and leave the other text in place.
    ASSERT_TRUE(configure.save_items());
    EXPECT_EQ(items(), array_of({item_json("/opt/a/bin/a")})) << "what the file holds counts";
}
