/*
 * Checks a cache with a limit on its entries that keeps them in insertion order and evicts from
 * the front. put hands back the value it displaced, evicted or replaced, and an empty result when
 * there was none. The helpers make the shared strings used as values and read the key order by
 * iterating, oldest first.
 */
#include "model/BoundedCache.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvantis::BoundedCache;

namespace {

typedef BoundedCache<int, boost::shared_ptr<std::string>> Cache;

boost::shared_ptr<std::string> text(const std::string& value)
{
    return boost::make_shared<std::string>(value);
}

std::vector<int> keys(const Cache& cache)
{
    std::vector<int> result;
    for (const Cache::entry_type& entry : cache)
        result.push_back(entry.first);
    return result;
}

} // namespace

TEST(BoundedCache, NewKeyBeyondTheLimitEvictsTheOldestAndHandsItBack)
{
    Cache cache(20);
    for (int key = 1; key <= 20; ++key)
        EXPECT_FALSE(cache.put(key, text(std::to_string(key))));
    const boost::optional<boost::shared_ptr<std::string>> left = cache.put(21, text("21"));
    ASSERT_TRUE(left);
    // The first dereference opens the optional, the second the shared pointer in it.
    EXPECT_EQ(**left, "1");
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_EQ(keys(cache).front(), 2);
    EXPECT_EQ(keys(cache).back(), 21);
}

TEST(BoundedCache, PuttingAnExistingKeyRefreshesItSoTheNextOldestIsEvicted)
{
    Cache cache(20);
    for (int key = 1; key <= 20; ++key)
        cache.put(key, text(std::to_string(key)));
    const boost::optional<boost::shared_ptr<std::string>> replaced = cache.put(1, text("one"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(**replaced, "1");
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_EQ(keys(cache).back(), 1);

    // The order is now 2 to 20, then 1, so the new key pushes out 2 and the refreshed 1 stays.
    cache.put(21, text("21"));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_EQ(*cache.get(1), "one");
}

TEST(BoundedCache, MissingKeys)
{
    Cache cache(4);
    cache.put(1, text("a"));
    try {
        cache.get(7);
        FAIL() << "get of a missing key must throw";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "There is no such key in cache");
    }
    // Unlike get, find and erase answer a missing key with a false result and do not throw.
    EXPECT_FALSE(cache.find(7));
    EXPECT_FALSE(cache.erase(7));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.erase(1));
    EXPECT_TRUE(cache.empty());
}

TEST(BoundedCache, ValueAtFollowsInsertionOrder)
{
    Cache cache(4);
    cache.put(5, text("five"));
    cache.put(3, text("three"));
    // Key 5 went in before 3, so sorting by key would swap these two; position 2 is past the end
    // and gives an empty result.
    EXPECT_EQ(*cache.value_at(0), "five");
    EXPECT_EQ(*cache.value_at(1), "three");
    EXPECT_FALSE(cache.value_at(2));
}
