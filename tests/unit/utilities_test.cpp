/*
 * Checks the helpers for text formatting, time, random values and executable-relative paths, each
 * against results that hold on every run. Random draws are repeated until a missing value is
 * practically impossible, and clock readings are bracketed by other readings. The path tests
 * depend on the name of the running executable, and one text test on the "C" locale.
 */
#include "test_support.hpp"
#include "util/PathUtil.hpp"
#include "util/RandomUtil.hpp"
#include "util/StringUtil.hpp"
#include "util/TimeUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ctime>
#include <set>
#include <type_traits>

using namespace orvantis;

namespace {

TEST(FormatText, FormatsTextsOfEveryLength)
{
    EXPECT_EQ(format_text("%s_%ld.log", "Update", 1700000000L), "Update_1700000000.log");
    EXPECT_EQ(format_text("%s", ""), "");
    // The lengths step by one from 98 to 101 and then jump to 5000, so a text cut short or one
    // character off around these sizes shows as a mismatch.
    for (std::size_t length : {98u, 99u, 100u, 101u, 250u, 5000u}) {
        const std::string text(length, 'x');
        EXPECT_EQ(format_text("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(format_text("%d%%", 5), "5%");
}

TEST(FormatText, AFormatTheFormatterRefusesEndsWithAnEmptyText)
{
    // A wide character with no multibyte form in the "C" locale makes vsnprintf fail.
    const wchar_t unconvertible[] = {0xD800, 0};
    EXPECT_EQ(format_text("a%lsb", unconvertible), "");
}

TEST(StringUtil, Utf8AndPlatform)
{
    EXPECT_EQ(to_utf8("成功 ok"), "成功 ok");
    EXPECT_STREQ(platform_name(), "Linux64");
}

TEST(TimeUtil, UnixTimeIs64BitAndFollowsTheClock)
{
    static_assert(std::is_same<decltype(unix_time_seconds()), std::int64_t>::value, "64-bit");
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t seconds = unix_time_seconds();
    const std::int64_t milliseconds = unix_time_milliseconds();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    // The outer readings bound the inner ones however slowly the test runs, provided the clock is
    // not set back meanwhile. Milliseconds are read after seconds, so their whole seconds may be
    // equal or later, but not earlier.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_GE(milliseconds / 1000, seconds);
    EXPECT_LE(milliseconds / 1000, after);
}

TEST(RandomUtil, RandomIntStaysInItsRangeAndReachesEveryValue)
{
    // A bound of zero or below has no value to draw from and yields 0.
    EXPECT_EQ(random_int(0), 0);
    EXPECT_EQ(random_int(-5), 0);
    EXPECT_EQ(random_int(INT32_MIN), 0);
    bool seen[10] = {};
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(random_int(1), 0);
        const int value = random_int(10);
        // These two checks must stop the test on failure, since the value indexes the array of ten
        // below.
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 10);
        seen[value] = true;
    }
    // With even draws, the chance that 2000 of them miss a given value is 0.9 to the power 2000,
    // so a gap here means a fault in the range.
    for (int value = 0; value < 10; ++value)
        EXPECT_TRUE(seen[value]) << value;
    const int large = random_int(INT32_MAX);
    EXPECT_GE(large, 0);
    EXPECT_LT(large, INT32_MAX);
}

TEST(RandomUtil, RandomTextUsesTheAlphabet)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
    const std::string text = random_text(500);
    EXPECT_EQ(text.size(), 500u);
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(random_text(0), "");
    EXPECT_EQ(random_text(-3), "");
}

TEST(RandomUtil, RandomSetMemberTakesMembersOnly)
{
    int member = 42;
    EXPECT_FALSE(random_set_member({}, member));
    // A draw from an empty set reports false and leaves the caller's variable as it was.
    EXPECT_EQ(member, 42);
    const std::set<int> members = {-7, 3, 1000};
    std::set<int> drawn;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(random_set_member(members, member));
        drawn.insert(member);
    }
    EXPECT_EQ(drawn, members);
}

TEST(RandomUtil, KernelDrawsFillAll32Bits)
{
    std::set<std::uint32_t> drawn;
    std::uint32_t high = 0, low = 0;
    for (int n = 0; n < 16; ++n) {
        std::uint32_t value = 0;
        ASSERT_TRUE(kernel_random_uint32(value)) << "the pool of a running machine is ready";
        drawn.insert(value);
        // The top and bottom bytes are gathered over all draws, so one zero byte does no harm;
        // only a byte that is zero sixteen times fails.
        high |= value & 0xFF000000u;
        low |= value & 0xFFu;
    }
    // Sixteen draws of 32 random bits: a repeat or an empty byte is all but impossible.
    EXPECT_EQ(drawn.size(), 16u);
    EXPECT_NE(high, 0u);
    EXPECT_NE(low, 0u);
}

TEST(RandomUtil, UuidTextIsAVersion4UuidInLowerCase)
{
    const std::string first = random_uuid_text();
    // The length must hold before the fixed positions below are read.
    ASSERT_EQ(first.size(), 36u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(first[i], '-') << i;
        else
            EXPECT_NE(std::string("0123456789abcdef").find(first[i]), std::string::npos) << i;
    }
    // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
    // where the variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
    EXPECT_NE(random_uuid_text(), first);
}

TEST(PathUtil, SelfPathDirectoryAndFullPath)
{
    const std::string self = get_selfpath();
    // Renaming the test executable breaks this expectation.
    EXPECT_EQ(boost::filesystem::path(self).filename().string(), "unit_tests");
    EXPECT_EQ(get_selfdir(), boost::filesystem::path(self).parent_path().string());
    // Relative names are joined to the executable's directory, not the working directory; an
    // absolute path comes back unchanged.
    EXPECT_EQ(get_full_path("items.json"), get_selfdir() + "/items.json");
    EXPECT_EQ(get_full_path("/etc/x.ini"), "/etc/x.ini");
    EXPECT_EQ(get_full_path("sub/x"), get_selfdir() + "/sub/x");
}

} // namespace
