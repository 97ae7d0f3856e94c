/*
 * Checks how repeated save failures are thinned out in the log and how the count of those left out
 * is reported. Each failure is passed in with a made-up time, so hours of tries run without
 * waiting. would_write() tells whether a failure at a given time would be logged, failed() records
 * it, and landed() ends the run of failures. What was written is read back from the captured log.
 */
#include "items/ItemsSaveLog.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using orvantis::update::ItemsSaveLog;

namespace {

typedef ItemsSaveLog::Clock Clock;

// The lines of text that begin with prefix.
std::vector<std::string> lines_of(const std::string& text, const std::string& prefix)
{
    // getline drops the line feed, so the lines found can be compared whole with texts that have
    // none.
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

const std::string FAILED = "[ERROR]: Save update items failed:No space left on device";
const std::string LEFT_OUT = "[ERROR]: Left out similar lines:";

} // namespace

TEST(ItemsSaveLog, EveryFailureForFiveMinutesThenTwiceAsFewEachTimeAndAtLeastOneAnHour)
{
    test_support::LogCapture log;
    ItemsSaveLog save_log;
    const Clock::time_point start = Clock::now();
    const std::chrono::seconds every(2);
    // Which tries were written, by their number.
    std::vector<long> written;
    for (long n = 0; n < 3 * 3600 / 2; ++n) {
        // Asked before failed(), because recording the try changes what the next one may write.
        if (save_log.would_write(start + n * every))
            written.push_back(n);
        save_log.failed("No space left on device", start + n * every);
    }
    ASSERT_EQ(lines_of(log.text(), FAILED).size(), written.size());
    // The first 5 minutes: every one.
    const long window = 5 * 60 / 2;
    // 5 * 60 / 2 = 150 tries, numbers 0 to 149, the last at 298 s. Try 150, at 300 s, is the first
    // left out.
    for (long n = 0; n < window; ++n)
        ASSERT_EQ(written[static_cast<std::size_t>(n)], n);
    // Then the 2nd later one, the 4th, the 8th..., until they are an hour apart.
    long gap = 2;
    std::size_t i = static_cast<std::size_t>(window);
    // The gaps are 2, 4, 8 and so on to 1024 tries, which is 2048 s. The next, 2048 tries or 4096
    // s, would pass the hour, so 1800 tries take its place.
    for (; i < written.size() && gap * every.count() < 3600; ++i, gap *= 2)
        EXPECT_EQ(written[i] - written[i - 1], gap) << "line " << i;
    ASSERT_LT(i, written.size()) << "hourly lines come";
    for (; i < written.size(); ++i)
        EXPECT_EQ(written[i] - written[i - 1], 3600 / 2) << "line " << i;
    // Each one written after some were left out is preceded by their count.
    const std::vector<std::string> counts = lines_of(log.text(), LEFT_OUT);
    ASSERT_EQ(counts.size(), written.size() - static_cast<std::size_t>(window));
    // A gap of 2 tries leaves out 1, and an hourly gap of 1800 leaves out 1799.
    EXPECT_EQ(counts.front(), LEFT_OUT + "1,like:Save update items failed:");
    EXPECT_EQ(counts.back(), LEFT_OUT + "1799,like:Save update items failed:");
}

TEST(ItemsSaveLog, AWriteThatLandsSaysSoWithItsCountAndTheNextFailureIsWrittenAtOnce)
{
    test_support::LogCapture log;
    ItemsSaveLog save_log;
    save_log.landed();
    EXPECT_EQ(log.text(), "") << "nothing to say without failures";
    const Clock::time_point start = Clock::now();
    const std::chrono::seconds every(2);
    long n = 0;
    // Tries 0 to 150: the last falls at 300 s and is left out, but still counts among the 151
    // failed tries.
    for (; n < 151; ++n)
        save_log.failed("No space left on device", start + n * every);
    ASSERT_EQ(save_log.left_out(), 1u) << "past the 5 minutes";
    save_log.landed();
    EXPECT_EQ(save_log.left_out(), 0u);
    const std::string text = log.text();
    EXPECT_NE(text.find(LEFT_OUT + "1,like:Save update items failed:\n"
                        "[NOTIFY]: Save update items done,after failed tries:151\n"),
              std::string::npos)
        << text;
    // A new run of failures: every one again, its first at once.
    const std::size_t before = lines_of(log.text(), FAILED).size();
    // n goes on, so the times continue from 302 s. Under the old run most of these 20 would be
    // left out.
    for (long m = 0; m < 20; ++m, ++n) {
        EXPECT_TRUE(save_log.would_write(start + n * every));
        save_log.failed("No space left on device", start + n * every);
    }
    EXPECT_EQ(lines_of(log.text(), FAILED).size(), before + 20);
}

TEST(ItemsSaveLog, TheLastTryIsWrittenWhateverCameBefore)
{
    test_support::LogCapture log;
    ItemsSaveLog save_log;
    const Clock::time_point start = Clock::now();
    for (long n = 0; n < 152; ++n)
        save_log.failed("No space left on device", start + n * std::chrono::seconds(2));
    // Try 150 was left out and 151 written; the next would be 155, so the one at 304 s, number
    // 152, is not due.
    ASSERT_FALSE(save_log.would_write(start + std::chrono::seconds(304)));
    save_log.failed("No space left on device", start + std::chrono::seconds(304), true);
    // 150 from the first five minutes, try 151, and the last one, forced by the true argument.
    EXPECT_EQ(lines_of(log.text(), FAILED).size(), 152u);
}
