#include "log/Logger.hpp"
#include "log/RepeatedLines.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using orvantis::RepeatedLines;
using test_support::TempFolder;

namespace {

// A log in a folder of its own, and RepeatedLines on a clock that the test moves.
class RepeatedLinesTest : public ::testing::Test {
protected:
    RepeatedLinesTest() : lines_([this] { return now_; }) {}
    void SetUp() override
    {
        init_logger(folder_.path().string(), "T", false);
        get_logger()->set_level(LOG_NOTIFY);
    }
    void TearDown() override { release_logger(); }

    void at(int seconds)
    {
        now_ = RepeatedLines::Clock::time_point() + std::chrono::seconds(seconds);
    }
    // One line of kind about cause, at the time given; its text names the time.
    void line(int seconds, const char* kind, const std::string& cause = "q", int level = LOG_ERROR)
    {
        at(seconds);
        if (lines_.allow(level, kind, cause))
            get_logger()->log(level, kind, seconds);
    }
    // The lines written after the opening lines.
    std::vector<std::string> written() const
    {
        return test_support::log_file_lines(folder_ / "T.log");
    }

    TempFolder folder_;
    RepeatedLines::Clock::time_point now_;
    RepeatedLines lines_;
};

std::string error(const std::string& text)
{
    return "[ERROR]: " + text;
}

TEST_F(RepeatedLinesTest, EveryRepeatForFiveMinutesThenTheSecondFourthEighthAndOneAnHour)
{
    // A line every 20 s for four and a half hours, as discovery fails offline.
    for (int t = 0; t <= 4 * 3600 + 1800; t += 20)
        line(t, "Resolve host:");
    std::vector<std::string> expected;
    for (int t = 0; t < 300; t += 20)
        expected.push_back(error("Resolve host:" + std::to_string(t)));
    // Each written one after the first 5 minutes: when, and how many were left out before.
    const std::vector<std::pair<int, int>> later = {
        {320, 1},
        {400, 3},
        {560, 7},
        {880, 15},
        {1520, 31},
        {2800, 63},
        {5360, 127},
        // From here the hour comes before the doubled count.
        {8960, 179},
        {12560, 179},
        {16160, 179}};
    for (const auto& one : later) {
        expected.push_back(error("Left out similar lines:" + std::to_string(one.second) +
                                 ",like:Resolve host:,for:q"));
        expected.push_back(error("Resolve host:" + std::to_string(one.first)));
    }
    EXPECT_EQ(written(), expected);
}

TEST_F(RepeatedLinesTest, AChangeOfTheCausesStateWritesTheNextLineAtOnceAndCountsAfresh)
{
    for (int t = 0; t <= 400; t += 20)
        line(t, "Send timeout for command:", "127.0.0.1,4000");
    // Left out at 420 and 440; then the program answers.
    line(420, "Send timeout for command:", "127.0.0.1,4000");
    line(440, "Send timeout for command:", "127.0.0.1,4000");
    EXPECT_TRUE(lines_.has_had("127.0.0.1,4000", "Send timeout for command:"));
    lines_.reset("127.0.0.1,4000");
    EXPECT_FALSE(lines_.has_had("127.0.0.1,4000", "Send timeout for command:"));
    lines_.reset("127.0.0.1,4000"); // nothing more to tell
    // Five more minutes of every line, from the first after the change.
    for (int t = 1000; t < 1300; t += 20)
        line(t, "Send timeout for command:", "127.0.0.1,4000");
    line(1300, "Send timeout for command:", "127.0.0.1,4000");

    const std::vector<std::string> found = written();
    const std::string left =
        "Left out similar lines:2,like:Send timeout for command:,for:127.0.0.1,4000";
    ASSERT_GE(found.size(), 20u);
    EXPECT_EQ(found[found.size() - 16], error(left)) << "the count at the change";
    EXPECT_EQ(found[found.size() - 15], error("Send timeout for command:1000"));
    EXPECT_EQ(found.back(), error("Send timeout for command:1280"));
}

TEST_F(RepeatedLinesTest, LinesOfOneCauseWithinASecondAreWrittenOrLeftOutTogether)
{
    // A lookup that fails: two names, then the line that ends it, each round 20 s apart.
    const auto round = [this](int t) {
        line(t, "Resolve host:", "");
        line(t, "Resolve host:", "");
        at(t);
        if (lines_.allow(LOG_ERROR, "No server address found!", ""))
            log_error("No server address found!");
    };
    for (int t = 0; t <= 300; t += 20)
        round(t);
    // The round at 300 is left out whole, its three lines counted; a kind that the cause
    // never had comes with it and is written all the same, once.
    EXPECT_FALSE(lines_.allow(LOG_ERROR, "No server address found!", ""));
    EXPECT_TRUE(lines_.allow(LOG_ERROR, "Find server address failed,", ""));
    EXPECT_FALSE(lines_.allow(LOG_ERROR, "Find server address failed,", ""));
    // Another cause is counted apart.
    line(300, "Resolve host:", "other");
    round(320);

    const std::vector<std::string> found = written();
    ASSERT_GE(found.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(found.end() - 8, found.end()),
              (std::vector<std::string>{
                  error("Resolve host:280"), error("Resolve host:280"),
                  error("No server address found!"), error("Resolve host:300"),
                  error("Left out similar lines:5,like:Resolve host:"), error("Resolve host:320"),
                  error("Resolve host:320"), error("No server address found!")}));
}

TEST_F(RepeatedLinesTest, NothingBelowTheThresholdIsCountedAndTheCausesAreBounded)
{
    at(0);
    EXPECT_FALSE(lines_.allow(LOG_INFO, "below:", "q"));
    EXPECT_TRUE(lines_.empty());
    // A cause whose lines were left out, then more causes than are kept.
    for (int t = 0; t <= 340; t += 20)
        line(t, "Start failed for:", "/opt/gone");
    for (std::size_t n = 0; n < RepeatedLines::CAUSE_LIMIT; ++n)
        line(400, "Start failed for:", "/opt/p" + std::to_string(n));
    const std::vector<std::string> found = written();
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[found.size() - 2],
              error("Left out similar lines:1,like:Start failed for:,for:/opt/gone"))
        << "the oldest cause goes, with its count, to make room for the last";
    EXPECT_EQ(std::count(found.begin(), found.end(), error("Start failed for:400")),
              static_cast<long>(RepeatedLines::CAUSE_LIMIT));
    EXPECT_FALSE(lines_.has_had("/opt/gone", "Start failed for:"));
    lines_.clear();
    EXPECT_TRUE(lines_.empty());
}

} // namespace
