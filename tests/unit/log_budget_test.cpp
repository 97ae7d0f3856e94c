#include "log/LogBudget.hpp"
#include "log/LogLimiter.hpp"
#include "log/LogSink.hpp"
#include "log/Logger.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using orvantis::LeftOutLines;
using orvantis::LogBudget;
using orvantis::LogLimiter;
using test_support::TempFolder;

namespace {

typedef LogBudget::Clock Clock;

// What a flood of senders does to a log whose lines the test clock times: the lines written
// go to a sink that keeps them with their times, and the budgets' flushes run on that clock.
class LogBudgetTest : public ::testing::Test, public LogSink {
protected:
    struct Line {
        double at;
        std::string text;
    };

    void SetUp() override
    {
        init_logger(folder_.path().string(), "T", false);
        get_logger()->set_level(LOG_INFO);
        get_log_stream().set_sink(this);
    }
    void TearDown() override
    {
        get_log_stream().set_sink(nullptr);
        release_logger();
    }
    void write_line(int, const std::string& text) override { lines_.push_back({seconds(), text}); }

    double seconds() const { return std::chrono::duration<double>(now_.time_since_epoch()).count(); }
    LogBudget::Now clock()
    {
        return [this] { return now_; };
    }
    LeftOutLines::Schedule schedule()
    {
        return [this](Clock::duration delay, const boost::function<void()>& call) {
            calls_.emplace(now_ + delay, call);
        };
    }
    // Moves the clock to seconds, running on the way the flushes that come due.
    void run_to(double to)
    {
        const Clock::time_point until =
            Clock::time_point() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(to));
        while (!calls_.empty() && calls_.begin()->first <= until) {
            const auto call = *calls_.begin();
            calls_.erase(calls_.begin());
            now_ = std::max(now_, call.first);
            call.second();
        }
        now_ = until;
    }
    std::shared_ptr<LogBudget> budget(const LogBudget::Limits& limits)
    {
        const auto made = std::make_shared<LogBudget>(limits, clock());
        made->flush_by(schedule());
        return made;
    }
    std::unique_ptr<LogLimiter> limiter(const std::shared_ptr<LogBudget>& senders,
                                        const std::shared_ptr<LogBudget>& listed)
    {
        auto made = std::make_unique<LogLimiter>(LogLimiter::LINES_PER_SECOND,
                                                 std::chrono::seconds(1), clock());
        made->share_budgets(senders, listed);
        made->flush_by(schedule());
        return made;
    }
    std::uint64_t bytes() const { return get_log_stream().bytes(); }
    // The lines of the log file after its opening lines.
    std::vector<std::string> file_lines() const
    {
        return test_support::log_file_lines(folder_ / "T.log");
    }
    // The count lines that went to the sink: (n, the rest of the line after n).
    std::vector<std::pair<unsigned long, std::string>> counts() const
    {
        static const std::regex count("^Left out similar lines:(\\d+),like:(.*)$");
        std::vector<std::pair<unsigned long, std::string>> found;
        std::smatch match;
        for (const Line& line : lines_)
            if (std::regex_match(line.text, match, count))
                found.emplace_back(std::stoul(match[1]), match[2]);
        return found;
    }

    TempFolder folder_;
    Clock::time_point now_;
    std::multimap<Clock::time_point, boost::function<void()>> calls_;
    std::vector<Line> lines_;
};

const char* const STRANGER = "Command refused, its sender is neither root nor the daemon's user:";
const char* const RECEIVED = "Received ";

// A flood of a day: lines a second in each stream while it is on, for on seconds, then a
// pause of off seconds (0: it never pauses); the traces' streams too when traces.
struct Flood {
    const char* name;
    double lines_per_second;
    std::size_t line_bytes;
    double on;
    double off;
    bool traces;
};

TEST_F(LogBudgetTest, AFloodAddsLessThanTwoMegabytesADayWhateverItsRateAndPauses)
{
    // The 95 % flood's lines take 973 bytes, 2 a second: 1946 bytes a second in each budget,
    // never more than a window holds.
    const Flood floods[] = {
        {"that never stops", 2, 1500, 86400, 0, true},
        {"at 95 % of the rate", 2, 973, 86400, 0, false},
        {"that pauses", 2, 1500, 600, 600, true},
    };
    const double step = 0.5;
    // The lines go to the file, as the daemon writes them.
    get_log_stream().set_sink(nullptr);
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        calls_.clear();
        now_ = Clock::time_point();
        const std::uint64_t start = bytes();
        const std::size_t lines_before = file_lines().size();
        unsigned long offered = 0;
        // When the log grew, as the flood went on.
        std::vector<double> grew;
        {
            const auto senders = budget(LogBudget::senders());
            const auto listed = budget(LogBudget::listed());
            const auto commands = limiter(senders, listed);
            const auto traces = limiter(senders, listed);
            const std::string prefix = std::string("[ERROR]: ") + STRANGER + "5915,";
            const std::string filler(flood.line_bytes - prefix.size() - 1, 'x');
            unsigned long n = 0;
            for (long tick = 0; tick * step < 86400; ++tick) {
                const double t = tick * step;
                const std::uint64_t before = bytes();
                run_to(t);
                const double cycle = flood.on + flood.off;
                if (t - cycle * static_cast<long>(t / cycle) >= flood.on) {
                    if (bytes() != before)
                        grew.push_back(t);
                    continue;
                }
                for (double due = 0; due < flood.lines_per_second * step; ++due, ++n) {
                    // A new sender naming a new program every time, and 20 listed programs.
                    const std::string other = "/opt/" + std::to_string(n) + "/program";
                    const std::string program = "/opt/listed-" + std::to_string(n % 20) + "/p";
                    const std::string peer = "127.0.0.1:" + std::to_string(1024 + n % 60000);
                    commands->log_about(LOG_ERROR, STRANGER, other, "", "5915,", filler);
                    commands->log_about(LOG_ERROR, STRANGER, program, program, "5915,", filler);
                    offered += 2;
                    if (!flood.traces)
                        continue;
                    traces->log_about(LOG_INFO, RECEIVED, peer, "", "{5915},", filler);
                    traces->log_about(LOG_INFO, RECEIVED, peer, program, "{5915},", filler);
                    offered += 2;
                }
                if (bytes() != before)
                    grew.push_back(t);
            }
            run_to(86400);
        }
        const std::uint64_t day = bytes() - start;
        EXPECT_LT(day, 2000000u) << "both budgets, with their count lines";

        EXPECT_GT(day, 2 * LogBudget::ALLOWANCE) << "each budget's allowance was written";
        // Every line offered was written or counted once, the counts held at the end too.
        const std::vector<std::string> written = file_lines();
        unsigned long counted = 0, count_lines = 0;
        for (std::size_t n = lines_before; n < written.size(); ++n) {
            const std::string::size_type at = written[n].find("Left out similar lines:");
            if (at != std::string::npos) {
                counted += std::stoul(written[n].substr(at + 23));
                ++count_lines;
            }
        }
        EXPECT_EQ(written.size() - lines_before - count_lines + counted, offered);
        if (flood.off == 0) {
            // The fold writes at least one line an hour, whatever comes.
            double longest = 0;
            for (std::size_t n = 1; n < grew.size(); ++n)
                longest = std::max(longest, grew[n] - grew[n - 1]);
            EXPECT_LE(longest, 3600 + step);
        }
    }
}

TEST_F(LogBudgetTest, TheManagementPortsLinesHaveADaysAllowanceAndNoBoundASecondButTheirKinds)
{
    const auto management = budget(LogBudget::management());
    const auto lines = limiter(management, management);
    std::vector<std::string> kinds;
    for (int n = 0; n < 5; ++n)
        kinds.push_back("Wrong path used " + std::to_string(n) + ":");
    const std::string filler(300, 'x');
    const std::uint64_t start = bytes();
    std::uint64_t first_second = 0;
    for (long second = 0; second < 86400; ++second) {
        run_to(second);
        for (const std::string& kind : kinds)
            for (int n = 0; n <= LogLimiter::LINES_PER_SECOND; ++n)
                lines->log(LOG_ERROR, kind.c_str(), filler);
        if (second == 0)
            first_second = lines_.size();
    }
    run_to(86400);
    // Each kind's 5 a second, beyond the 20 lines a second of the senders' budget.
    EXPECT_EQ(first_second, kinds.size() * LogLimiter::LINES_PER_SECOND);
    EXPECT_TRUE(management->folding());
    EXPECT_LT(bytes() - start, 1000000u) << "the allowance, its refill and the fold's lines";
}

TEST_F(LogBudgetTest, EachListedProgramIsSureOfALineEveryTenSecondsWhateverFloodsAnother)
{
    const auto senders = budget(LogBudget::senders());
    const auto listed = budget(LogBudget::listed());
    const auto lines = limiter(senders, listed);
    std::map<std::string, std::vector<double>> written;
    const std::string flooded = "/opt/flooded/p";
    for (int tick = 0; tick < 600; ++tick) {
        const double t = tick / 10.0;
        run_to(t);
        // The flood: lines about one program from ever new ports, many times its budget.
        for (int n = 0; n < 20; ++n)
            lines->log_about(LOG_INFO, RECEIVED, "127.0.0.2:" + std::to_string(tick * 20 + n),
                             flooded, std::string(100, 'f'));
        if (tick % 10 != 0)
            continue;
        // Once a second a line about each of 19 other listed programs.
        for (int p = 0; p < 19; ++p) {
            const std::string program = "/opt/p" + std::to_string(p);
            if (lines->write_about(LOG_ERROR, STRANGER, program, program,
                                   [&] { get_logger()->log(LOG_ERROR, STRANGER, program); }))
                written[program].push_back(t);
        }
    }
    ASSERT_EQ(written.size(), 19u);
    for (const auto& entry : written) {
        SCOPED_TRACE(entry.first);
        EXPECT_LT(entry.second.front(), 1.0);
        for (std::size_t n = 1; n < entry.second.size(); ++n)
            EXPECT_LE(entry.second[n] - entry.second[n - 1], 10.05);
        EXPECT_GE(entry.second.size(), 6u);
    }
    EXPECT_LE(listed->programs(), LogBudget::PROGRAM_LIMIT);
}

TEST_F(LogBudgetTest, OneCountLineAKindNamesEightAndCountsEachLineLeftOutOnceWithinSeconds)
{
    const auto senders = budget(LogBudget::Limits{1, 1 << 20, std::chrono::seconds(1), false});
    const auto lines = limiter(senders, nullptr);
    for (int n = 0; n < 20; ++n)
        lines->log_about(LOG_ERROR, "Command refused:", "/p" + std::to_string(n), "", "x");
    ASSERT_EQ(lines_.size(), 1u) << "one let through";
    ASSERT_EQ(calls_.size(), 1u) << "one flush asked for";
    EXPECT_LE(calls_.begin()->first - now_, std::chrono::seconds(5));
    run_to(2.9);
    EXPECT_EQ(lines_.size(), 1u) << "the count waits for its flush";
    run_to(5);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].text, "Left out similar lines:19,like:Command refused:,for:/p1,/p2,/p3,"
                              "/p4,/p5,/p6,/p7,/p8,and 11 more");
    // Lines about one named program count in n alone; a line without subject names none.
    run_to(6);
    for (int n = 0; n < 4; ++n)
        lines->log_about(LOG_ERROR, "Command refused:", "/p1", "", "x");
    lines->log_about(LOG_WARNING, "parsed message failed!", "", "");
    run_to(10);
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_EQ(lines_[3].text, "Left out similar lines:3,like:Command refused:,for:/p1");
    EXPECT_EQ(lines_[4].text, "Left out similar lines:1,like:parsed message failed!");
    run_to(60);
    EXPECT_EQ(lines_.size(), 5u) << "each line counted once";
}

TEST_F(LogBudgetTest, WindowsCountsAndProgramsAreBoundedAndPruningLosesNoCount)
{
    const auto lines = limiter(nullptr, nullptr);
    std::size_t most_windows = 0;
    // Every subject 7 times within a window: 5 written, 2 left out each, and the windows
    // pruned many times over.
    const unsigned long subjects = 20000;
    for (unsigned long n = 0; n < subjects; ++n) {
        for (int copy = 0; copy < 7; ++copy)
            lines->log_about(LOG_INFO, "Will add item:", "/opt/" + std::to_string(n), "", "x");
        most_windows = std::max(most_windows, lines->windows());
    }
    EXPECT_LE(most_windows, LogLimiter::WINDOW_LIMIT);
    lines->flush();
    unsigned long counted = 0;
    for (const auto& count : counts()) {
        counted += count.first;
        EXPECT_LE(std::count(count.second.begin(), count.second.end(), ','),
                  static_cast<long>(LeftOutLines::NAME_LIMIT + 1));
    }
    const std::size_t written = std::count_if(lines_.begin(), lines_.end(), [](const Line& line) {
        return line.text == "Will add item:x";
    });
    // A window pruned under way lets its subject's next lines through again.
    EXPECT_GE(written, 5 * subjects);
    EXPECT_EQ(written + counted, 7 * subjects) << "every line left out counted once";

    // Kinds beyond the limit have the counts held written first.
    lines_.clear();
    const auto senders = budget(LogBudget::Limits{1, 1 << 20, std::chrono::seconds(60), false});
    const auto listed = budget(LogBudget::listed());
    const auto charged = limiter(senders, listed);
    std::vector<std::string> kinds;
    for (int n = 0; n < 100; ++n)
        kinds.push_back("kind " + std::to_string(n) + ":");
    std::size_t most_kinds = 0;
    for (const std::string& kind : kinds) {
        charged->log_about(LOG_INFO, kind.c_str(), "/opt/one", "", "x");
        most_kinds = std::max(most_kinds, senders->counted_kinds());
    }
    EXPECT_LE(most_kinds, LeftOutLines::KIND_LIMIT);
    senders->flush();
    counted = 0;
    for (const auto& count : counts())
        counted += count.first;
    EXPECT_EQ(counted, 99u) << "one written, every other counted once";

    // The programs followed for their sure lines.
    for (int n = 0; n < 1000; ++n) {
        const std::string program = "/opt/listed-" + std::to_string(n);
        charged->log_about(LOG_INFO, "Received ", program, program, "x");
    }
    EXPECT_LE(listed->programs(), LogBudget::PROGRAM_LIMIT);
}

} // namespace
