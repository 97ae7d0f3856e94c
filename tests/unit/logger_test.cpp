/*
 * Checks the log by what it leaves behind: the exact bytes of the file and of standard output, and
 * the counts of warnings and errors. The logger is shared state reached through free functions:
 * init_logger or setup_logger_from puts one in place, and release_logger ends the file with its
 * counts and leaves get_logger() null. A test therefore sets up a logger of its own, logs, and
 * compares the text with opening(), the expected lines and, once the logger is released,
 * closing(). The limiter tests add windows and shared budgets on top, and SetupLoggerTest drives
 * the same logger from an INI file.
 */
#include "log/LogLimiter.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "test_support.hpp"
#include "util/TimeUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

namespace {

// Builds the two lines that start a new log file. The path stands bare here, while a boost path
// logged as a value comes out in quotes.
std::string opening(const TempFolder& folder, const std::string& name)
{
    return "My logger Engine for " + name + "\nLog file created at:" + (folder / (name + ".log")) +
           "\n";
}

// Builds what release_logger appends. It belongs in an expected text only after the release; a
// file read while the logger lives ends with its last line.
std::string closing(int warnings, int errors)
{
    return "\n\n" + std::to_string(warnings) + " warnings\n" + std::to_string(errors) + " errors\n";
}

class LoggerTest : public ::testing::Test {
protected:
    // Runs before folder_ is destroyed, so the logger has let go of its file by then. It also
    // clears the shared logger when a test stops early at a failed ASSERT.
    void TearDown() override { release_logger(); }
    std::string log_text(const std::string& name = "T") const
    {
        return read_file(folder_ / (name + ".log"));
    }

    TempFolder folder_;
};

TEST_F(LoggerTest, WritesTheExactBytesOfEveryKindOfLine)
{
    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_NOTIFY);

    log_info("below the threshold");
    get_logger()->log(LOG_NOTIFY, "n:", 5, ",");
    log_warning("w:", std::string("s"));
    log_error("e:", 7u);
    log_line(LOG_CRITICAL, "c:", -3L, ",", 4ul);
    // A level outside the known ones passes the threshold by its number, 9 against 1, but is
    // labelled INFO and adds to neither count.
    get_logger()->log(9, "odd level");
    // Boost streams a path in double quotes with & as the escape character, so a quote becomes &"
    // and an ampersand becomes &&.
    log_error("p:", boost::filesystem::path("a\"b&c"));

    const std::string lines = "[NOTIFY]: n:5,\n"
                              "[WARNING]: w:s\n"
                              "[ERROR]: e:7\n"
                              "[CRITICAL]: c:-3,4\n"
                              "[INFO]: odd level\n"
                              "[ERROR]: p:\"a&\"b&&c\"\n";
    // Every line is in the file at once, before the logger goes.
    EXPECT_EQ(log_text(), opening(folder_, "T") + lines);
    EXPECT_EQ(get_log_stream().warnings(), 1u);
    // Two lines at LOG_ERROR and one at LOG_CRITICAL: critical lines count as errors.
    EXPECT_EQ(get_log_stream().errors(), 3u);

    release_logger();
    EXPECT_EQ(log_text(), opening(folder_, "T") + lines + closing(1, 3));
}

TEST_F(LoggerTest, ThresholdDecidesWhatIsWrittenAndCounted)
{
    struct Case {
        int threshold;
        std::string lines;
        int warnings;
        int errors;
    };
    // A line is written when its level is at least the threshold, and a line held back is not
    // counted either. With threshold 3, levels 3 and 4 remain: no warnings and 2 errors. Threshold
    // 5 lies above LOG_CRITICAL and silences everything, yet the opening and closing text is still
    // written.
    const std::vector<Case> cases = {
        {0, "[INFO]: 0\n[NOTIFY]: 1\n[WARNING]: 2\n[ERROR]: 3\n[CRITICAL]: 4\n", 1, 2},
        {1, "[NOTIFY]: 1\n[WARNING]: 2\n[ERROR]: 3\n[CRITICAL]: 4\n", 1, 2},
        {3, "[ERROR]: 3\n[CRITICAL]: 4\n", 0, 2},
        {4, "[CRITICAL]: 4\n", 0, 1},
        {5, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        // Each case reuses the name T. The expected text holds one case alone, so this also relies
        // on a new logger starting the file afresh.
        init_logger(folder_.path().string(), "T", false);
        get_logger()->set_level(c.threshold);
        for (int level = LOG_INFO; level <= LOG_CRITICAL; ++level)
            log_line(level, level);
        release_logger();
        EXPECT_EQ(log_text(), opening(folder_, "T") + c.lines + closing(c.warnings, c.errors));
    }
}

TEST_F(LoggerTest, EchoCopiesEveryLineButNotTheOpeningAndClosingLines)
{
    // The capture surrounds both init_logger and release_logger, so an opening or closing line
    // that reached standard output would show up in the comparison.
    testing::internal::CaptureStdout();
    init_logger(folder_.path().string(), "T", true);
    get_logger()->set_level(LOG_WARNING);
    log_info("hidden");
    log_warning("w:", boost::filesystem::path("x"));
    log_error("e:", 1, ",", std::string("s"));
    release_logger();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string lines = "[WARNING]: w:\"x\"\n[ERROR]: e:1,s\n";
    EXPECT_EQ(out, lines);
    EXPECT_EQ(log_text(), opening(folder_, "T") + lines + closing(1, 1));
}

// What a child process of the daemon does with its lines: they go to the sink whole, with
// their level, and neither to the file nor to standard output, nor into the counts.
TEST_F(LoggerTest, ASinkTakesWholeLinesInsteadOfTheFileTheEchoAndTheCounts)
{
    struct Lines : LogSink {
        void write_line(int level, const std::string& text) override
        {
            taken.emplace_back(level, text);
        }
        std::vector<std::pair<int, std::string>> taken;
    } sink;
    testing::internal::CaptureStdout();
    init_logger(folder_.path().string(), "T", true);
    get_logger()->set_level(LOG_INFO);
    log_info("before");
    // Set only after "before" is logged and taken away ahead of "after", so one file shows lines
    // on both sides of the diversion. The sink is a local object that the stream refers to by
    // pointer, so it must be detached before it goes out of scope.
    get_log_stream().set_sink(&sink);
    log_warning("w:", boost::filesystem::path("x"));
    // The newline is already escaped when the sink gets the text, so one call stays one line there
    // too. The level is passed separately and the text has no [ERROR] label.
    log_error("e:", 1, ",", 2ul, std::string("\nforged"));
    get_log_stream().set_sink(nullptr);
    log_info("after");
    release_logger();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::vector<std::pair<int, std::string>> taken = {
        {LOG_WARNING, "w:\"x\""}, {LOG_ERROR, "e:1,2\\x0aforged"}};
    EXPECT_EQ(sink.taken, taken);
    const std::string lines = "[INFO]: before\n[INFO]: after\n";
    EXPECT_EQ(out, lines);
    // Zero and zero, although a warning and an error were logged: lines that go to a sink are left
    // out of the closing counts.
    EXPECT_EQ(log_text(), opening(folder_, "T") + lines + closing(0, 0));
}

TEST_F(LoggerTest, ControlCharactersButTabAreEscapedInEveryText)
{
    testing::internal::CaptureStdout();
    init_logger(folder_.path().string(), "T", true);
    get_logger()->set_level(LOG_INFO);
    // The length is given because the text contains a NUL byte, at which a string built from the
    // bare literal would end. All 23 bytes must arrive, the last two as \x00 and d. Without
    // escaping, the newline would let the text pass for a log line of its own.
    log_error("forged:", std::string("a\n[ERROR]: b\r\x1b[31m\tc\x7f\0d", 23));
    // The first argument is escaped like the others. Bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 text readable.
    log_info("text\x01:", "tab\tkept,\xe5\x8f\x96\xe6\xb6\x88");
    log_warning("path:", boost::filesystem::path("/x\ny"), "!");
    release_logger();
    const std::string lines = "[ERROR]: forged:a\\x0a[ERROR]: b\\x0d\\x1b[31m\tc\\x7f\\x00d\n"
                              "[INFO]: text\\x01:tab\tkept,\xe5\x8f\x96\xe6\xb6\x88\n"
                              "[WARNING]: path:\"/x\\x0ay\"!\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lines);
    EXPECT_EQ(log_text(), opening(folder_, "T") + lines + closing(1, 1));
}

TEST_F(LoggerTest, TheLimiterKeepsEachKindToAFewLinesAWindowAndCountsTheRest)
{
    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_WARNING);
    // Two lines of a kind in each 30 ms window; the kind is the text of the first part, such as
    // "other:".
    orvantis::LogLimiter limiter(2, std::chrono::milliseconds(30));
    EXPECT_FALSE(limiter.allow(LOG_INFO, "below:")) << "nothing below the threshold";
    int allowed = 0;
    for (int i = 0; i < 5; ++i) {
        // allow() takes a place in the window without writing anything, so a caller can ask first
        // and log by itself. "one:" and "other:" are counted apart, and each gets its own two.
        allowed += limiter.allow(LOG_WARNING, "one:") ? 1 : 0;
        limiter.log(LOG_WARNING, "other:", i);
    }
    EXPECT_EQ(allowed, 2);
    // Outlasts the 30 ms window. The next "other:" line then opens a new one and first reports the
    // lines refused in the old: 5 offered less 2 written makes 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    limiter.log(LOG_WARNING, "other:", 9);
    EXPECT_EQ(log_text(), opening(folder_, "T") +
                              "[WARNING]: other:0\n[WARNING]: other:1\n"
                              "[WARNING]: Left out similar lines:3,like:other:\n"
                              "[WARNING]: other:9\n");
}

TEST_F(LoggerTest, TheLimiterKeepsEachProgramsLinesApartAndAShareOfAllForTheUnlisted)
{
    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_WARNING);
    using orvantis::LogBudget;
    // The window of 60 seconds keeps the budget from being renewed while the test runs, and the
    // byte limit is far above what is used, so that the number of lines decides.
    const auto senders = std::make_shared<LogBudget>(
        LogBudget::Limits{LogBudget::LINES_PER_SECOND, 1 << 20, std::chrono::seconds(60), false});
    const auto listed =
        std::make_shared<LogBudget>(LogBudget::Limits{1000, 1 << 20, std::chrono::seconds(60), true});
    orvantis::LogLimiter limiter(5, std::chrono::seconds(60));
    limiter.share_budgets(senders, listed);
    int own = 0, theirs = 0, listed_lines = 0;
    // /opt/p uses up its window in the first five rounds. The ten /x/ programs come round once in
    // ten rounds each, so their own windows stay open until the shared total runs out, and they
    // take whatever /opt/p left of it.
    for (int i = 0; i < 50; ++i) {
        theirs += limiter.allow(LOG_ERROR, "refused:", "/x/" + std::to_string(i % 10), "");
        own += limiter.allow(LOG_ERROR, "refused:", "/opt/p", "");
    }
    EXPECT_EQ(own, 5) << "a window of its own";
    EXPECT_EQ(theirs + own, LogBudget::LINES_PER_SECOND) << "the unlisted programs share a total";
    // Three listed programs with 5 lines each in their windows give 15, although the senders'
    // budget is already spent.
    for (int i = 0; i < 50; ++i) {
        const std::string program = "/opt/listed" + std::to_string(i % 3);
        listed_lines += limiter.allow(LOG_ERROR, "refused:", program, program);
    }
    EXPECT_EQ(listed_lines, 15) << "a listed program's lines are outside the others' total";
    EXPECT_EQ(limiter.allow(LOG_ERROR, "other kind:", "/opt/p", ""), false)
        << "the total is of every kind";
    // The "refused:" window of /opt/listed0 is full, but another kind has a window of its own, and
    // the listed budget of 1000 lines still has room.
    EXPECT_TRUE(limiter.allow(LOG_ERROR, "other kind:", "/opt/listed0", "/opt/listed0"));
}

TEST_F(LoggerTest, TheUnlistedLinesOfSeveralLimitersShareABudgetInBytesAndTheListedAnother)
{
    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_INFO);
    using orvantis::LogBudget;
    // With 1000 lines allowed and only 2048 bytes, the bytes run out first.
    const auto senders =
        std::make_shared<LogBudget>(LogBudget::Limits{1000, 2048, std::chrono::seconds(60), false});
    const auto listed =
        std::make_shared<LogBudget>(LogBudget::Limits{1000, 2048, std::chrono::seconds(60), true});
    orvantis::LogLimiter commands(5, std::chrono::seconds(60)), traces(5, std::chrono::seconds(60));
    commands.share_budgets(senders, listed);
    traces.share_budgets(senders, listed);
    const std::string long_path = "/" + std::string(300, 'p');
    std::uint64_t start = get_log_stream().bytes();
    // Every subject is new, so no window of 5 fills up and only the shared budget can stop the
    // lines. A refusal takes 317 bytes, its path cut to 256, and a trace 31. Five rounds make 1740
    // bytes, and the sixth refusal brings the total to 2057, past the limit.
    for (int i = 0; i < 100; ++i) {
        // Each from a sender of its own, each naming another program.
        const std::string program = long_path + std::to_string(i);
        commands.log_about(LOG_ERROR, "Command refused:", program, "", "5915,program:",
                           orvantis::outside(program));
        traces.log_about(LOG_INFO, "Received ", "127.0.0.1:" + std::to_string(10000 + i), "",
                         "{action:5913}");
    }
    const std::uint64_t shared = get_log_stream().bytes() - start;
    EXPECT_GE(shared, 2048u);
    // The line that crosses the limit is still written whole, so the total may exceed 2048 by less
    // than one line; 400 is more than the longest line here.
    EXPECT_LT(shared, 2048u + 400u) << "one line past the budget at most";
    start = get_log_stream().bytes();
    for (int i = 0; i < 100; ++i) {
        const std::string program = "/opt/listed" + std::to_string(i % 10);
        commands.log_about(LOG_ERROR, "Command refused:", program, program, "5915,program:",
                           program, "," + std::string(200, 'x'));
    }
    // 252 bytes a line: 9 lines reach 2 KiB; the tenth program, which had none, is sure of
    // its line.
    const std::string line = "[ERROR]: Command refused:5915,program:/opt/listed0," +
                             std::string(200, 'x') + "\n";
    // The ten program names end in a single digit, so every line is as long as the sample. Eight
    // lines make 2016 bytes, still below 2048, and the ninth makes 2268.
    EXPECT_EQ(get_log_stream().bytes() - start, 10 * line.size())
        << "the listed programs' lines have a budget of their own";
}

TEST_F(LoggerTest, OutsideTextIsCutAt256BytesWithTheCountLeftOut)
{
    using orvantis::outside;
    // The limit is inclusive: exactly 256 bytes pass without a cut or a note.
    const std::string exact(256, 'a');
    EXPECT_EQ(outside(exact).text(), exact);
    EXPECT_EQ(outside(std::string(80000, 'b')).text(),
              std::string(256, 'b') + "...(79744 bytes left out)");
    // A cut never splits a UTF-8 sequence: 255 bytes, then a three-byte character.
    const std::string wide = std::string(255, 'c') + "\xe5\x8f\x96" + "d";
    // The text has 259 bytes. A cut at 256 would keep one byte of the three-byte character, so it
    // moves back to 255, and the 4 left out are that character and the d.
    EXPECT_EQ(outside(wide).text(), std::string(255, 'c') + "...(4 bytes left out)");
    EXPECT_EQ(outside(boost::filesystem::path("/x")).text(), "\"/x\"");

    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_INFO);
    // The cut comes before the escaping and counts the original bytes: 256 of the 300 newlines are
    // kept, each then written as four characters, and 44 are reported as left out.
    log_error("Wrong path used:", outside(std::string(300, '\n')));
    EXPECT_EQ(
        log_text(), opening(folder_, "T") + "[ERROR]: Wrong path used:" + [] {
            std::string escaped;
            for (int i = 0; i < 256; ++i)
                escaped += "\\x0a";
            return escaped;
        }() + "...(44 bytes left out)\n");
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedLeavesAUsableLogger)
{
    // This folder is never created, so opening the file in it fails. The last check makes sure
    // that the logger does not create it either.
    const std::string missing = folder_ / "missing";
    testing::internal::CaptureStdout();
    init_logger(missing, "T", true);
    log_error("still counted");
    EXPECT_EQ(get_log_stream().errors(), 1u);
    release_logger();
    // The failure is told on standard output, and the echo goes on working without a file. The
    // closing counts do not appear, just as with a working file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open log file failed:" + missing + "/T.log\n[ERROR]: still counted\n");
    EXPECT_FALSE(boost::filesystem::exists(missing));
}

TEST_F(LoggerTest, ReplacingTheLoggerClosesThePreviousFile)
{
    init_logger(folder_.path().string(), "A", false);
    log_warning("first");
    // Starting B while A is active has to finish A first, closing lines included; there is no
    // release_logger call in between.
    init_logger(folder_.path().string(), "B", false);
    EXPECT_EQ(log_text("A"), opening(folder_, "A") + "[WARNING]: first\n" + closing(1, 0));
    EXPECT_TRUE(logger_ready());
}

TEST_F(LoggerTest, AfterTheFileIsCopiedAndTruncatedTheNextLineIsAtItsStart)
{
    write_file(folder_ / "T.log", "an earlier run\n");
    init_logger(folder_.path().string(), "T", false);
    EXPECT_EQ(log_text(), opening(folder_, "T")) << "a new start begins a fresh file";
    log_error("before the rotation");
    // What a rotation with copytruncate does: the file is copied, then cut to nothing.
    boost::filesystem::resize_file(folder_ / "T.log", 0);
    // The write must go to the present end of the file. A logger that kept its old offset would
    // leave a gap of NUL bytes in front of this line.
    log_error("after the rotation");
    EXPECT_EQ(log_text(), "[ERROR]: after the rotation\n");
    release_logger();
    // Two errors, though the file shows one: the counts are kept in memory and survive the
    // truncation.
    EXPECT_EQ(log_text(), "[ERROR]: after the rotation\n" + closing(0, 2));
}

TEST_F(LoggerTest, WithoutALoggerNothingIsLoggedAndLevelsAreNotChanged)
{
    // No logger is set up yet, so this also shows that releasing without one does no harm.
    release_logger();
    EXPECT_FALSE(logger_ready());
    EXPECT_EQ(get_logger(), nullptr);
    // Goes one step past the known levels at both ends, so that no number slips through when there
    // is no logger.
    for (int level = -1; level <= 5; ++level)
        EXPECT_FALSE(should_log(level)) << level;
    log_error("nowhere");
    int previous = 7;
    set_log_level(&previous, LOG_ERROR);
    // The old value 7 is overwritten with -1, which marks that there was no level to save.
    EXPECT_EQ(previous, -1);

    init_logger(folder_.path().string(), "T", false);
    get_logger()->set_level(LOG_NOTIFY);
    set_log_level(&previous, LOG_ERROR);
    EXPECT_EQ(previous, LOG_NOTIFY);
    EXPECT_FALSE(should_log(LOG_WARNING));
    restore_log_level(&previous);
    EXPECT_TRUE(should_log(LOG_NOTIFY));
    // Restoring -1 changes nothing. A set and restore pair that began before the logger existed
    // therefore cannot spoil the level of a logger created in between.
    const int none = -1;
    restore_log_level(&none);
    EXPECT_EQ(get_logger()->level(), LOG_NOTIFY);
}

// setup_logger from a configuration file written for each case.
class SetupLoggerTest : public LoggerTest {
protected:
    // Writes the System section (one "key = value" line each) and sets the logger up.
    void set_up(const std::vector<std::string>& system_lines, bool echo = false)
    {
        std::string text = "[System]\n";
        for (const std::string& line : system_lines)
            text += line + "\n";
        write_file(config_, text);
        // Releases the logger of an earlier call first, so its closing lines go into the old file
        // and not after the new opening.
        release_logger();
        setup_logger_from("T", echo, config_);
    }
    // This line has level NOTIFY, so it is expected only where the threshold is 0 or 1.
    std::string start_line() const
    {
        return "[NOTIFY]: Start program:T,using config file:\"" + config_ + "\"\n";
    }
    // Finds copies named T_, digits, .log. The prefix and ending take 6 characters, so T_1234.log,
    // with 10, yields the 4 digits from position 2. The test for more than 6 keeps the subtraction
    // from wrapping around and rejects a name without digits, which all_of alone would accept.
    // T.log itself does not match.
    std::vector<std::string> kept_copies() const
    {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(folder_.path())) {
            const std::string name = entry.path().filename().string();
            const std::string digits = name.size() > 6 ? name.substr(2, name.size() - 6) : "";
            if (name.compare(0, 2, "T_") == 0 && name.size() > 6 &&
                name.compare(name.size() - 4, 4, ".log") == 0 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }))
                names.push_back(name);
        }
        return names;
    }

    // The configuration has a folder of its own, apart from the logs that kept_copies() lists. The
    // order of these members matters: config_ is built from config_folder_, which must be declared
    // before it.
    TempFolder config_folder_;
    const std::string config_ = config_folder_ / "config.ini";
    const std::string logpath_ = "logpath = " + folder_.path().string();
};

TEST_F(SetupLoggerTest, LoggerValuesThatDisableTheLog)
{
    // The words count in any mix of upper and lower case.
    for (const char* value : {"false", "FALSE", "No", "oFf", "NONE", "nO"}) {
        SCOPED_TRACE(value);
        testing::internal::CaptureStdout();
        set_up({std::string("logger = ") + value, logpath_});
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Disbale logger for T due to configuration.\n");
        // A disabled log means no logger at all, not one with a high threshold, so callers of
        // get_logger() have to expect null.
        EXPECT_EQ(get_logger(), nullptr);
        for (int level = LOG_INFO; level <= LOG_CRITICAL; ++level)
            EXPECT_FALSE(should_log(level));
        EXPECT_FALSE(boost::filesystem::exists(folder_ / "T.log"));
    }
}

TEST_F(SetupLoggerTest, LoggerValuesThatDoNotDisableTheLog)
{
    // Anything but one of the disabling words leaves the log on, even values that look like a
    // refusal, such as 0, disable or nothing at all.
    for (const char* value : {"0", "disable", "", "yes", "offf", "n o", "true"}) {
        SCOPED_TRACE(value);
        testing::internal::CaptureStdout();
        set_up({std::string("logger = ") + value, logpath_});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_NE(get_logger(), nullptr);
        EXPECT_EQ(log_text(), opening(folder_, "T") + start_line());
    }
    // The INI reader drops blanks around a value; the comparison itself takes the
    // whole value.
    EXPECT_FALSE(logger_value_disables(" off"));
    EXPECT_FALSE(logger_value_disables("off "));
    // A disabling word at the start of a longer value is not enough.
    EXPECT_FALSE(logger_value_disables("no-config"));
    EXPECT_TRUE(logger_value_disables("None"));
}

TEST_F(SetupLoggerTest, DefaultThresholdIsNotifyAndTheStartLineNamesTheConfiguration)
{
    set_up({logpath_});
    EXPECT_EQ(get_logger()->level(), LOG_NOTIFY);
    log_info("not written");
    log_warning("written");
    release_logger();
    EXPECT_EQ(log_text(),
              opening(folder_, "T") + start_line() + "[WARNING]: written\n" + closing(1, 0));
}

TEST_F(SetupLoggerTest, ThresholdFromTheConfigurationHidesTheStartLine)
{
    // The threshold is in force before the start line is logged, so that NOTIFY line is held back
    // as well. The warning, level 2, is neither written nor counted.
    set_up({"loglevel = 3", logpath_});
    log_warning("not written");
    release_logger();
    EXPECT_EQ(log_text(), opening(folder_, "T") + closing(0, 0));
}

TEST_F(SetupLoggerTest, ItsOwnValuesThatAreNotNumbersAreWarnedAboutOnceTheLogIsOpen)
{
    // The reader does not strip the remark after the 2, and a number followed by other text is
    // refused as a whole instead of being read as 2.
    set_up({"loglevel = 2 # warnings", "keeplogs = yes", logpath_});
    EXPECT_EQ(get_logger()->level(), LOG_NOTIFY) << "the default";
    release_logger();
    // The two warnings follow the start line and add to the closing counts like any others.
    EXPECT_EQ(log_text(),
              opening(folder_, "T") + start_line() +
                  "[WARNING]: Not a whole number,take the default 1 for "
                  "key:System.loglevel,value:2 # warnings\n"
                  "[WARNING]: Not a whole number,take the default 1 for "
                  "key:System.keeplogs,value:yes\n" +
                  closing(2, 0));
}

TEST_F(SetupLoggerTest, KeepLogsCopiesThePreviousLog)
{
    write_file(folder_ / "T.log", "previous run\n");
    // The copy is named after the time in Unix seconds. Reading the clock before and after gives
    // the range the stamp must lie in, even when a second passes during the setup.
    const std::int64_t before = orvantis::unix_time_seconds();
    set_up({logpath_});
    const std::int64_t after = orvantis::unix_time_seconds();

    const std::vector<std::string> copies = kept_copies();
    ASSERT_EQ(copies.size(), 1u);
    // After T_ is dropped the text is the digits followed by .log; stoll stops at the dot.
    const std::int64_t stamp = std::stoll(copies[0].substr(2));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(read_file(folder_ / copies[0]), "previous run\n");
    EXPECT_EQ(log_text(), opening(folder_, "T") + start_line());
}

TEST_F(SetupLoggerTest, KeepLogsMakesNoCopyWhenOffOrWithoutAPreviousLog)
{
    // Copying is on, but the folder holds no T.log yet, so there is nothing to copy.
    set_up({"keeplogs = 1", logpath_});
    EXPECT_TRUE(kept_copies().empty());

    // 2 is a valid whole number, yet it does not turn the copying on.
    for (const char* keep : {"keeplogs = 0", "keeplogs = 2"}) {
        // The logger of the round before must finish first; otherwise its closing lines would be
        // added to the file prepared here.
        release_logger();
        write_file(folder_ / "T.log", "previous run\n");
        set_up({keep, logpath_});
        EXPECT_TRUE(kept_copies().empty()) << keep;
        EXPECT_EQ(log_text(), opening(folder_, "T") + start_line());
    }
}

TEST_F(SetupLoggerTest, EmptyLogPathMeansBesideTheExecutable)
{
    const test_support::FileBesideExecutable log("logger_test");
    const std::string name = log.name();
    write_file(config_, "[System]\nkeeplogs = 0\nlogpath =\n");
    setup_logger_from(name.c_str(), false, config_);
    // Finishes the file before it is read and removed. It lies beside the executable and not in a
    // temporary folder, so the test deletes it itself.
    release_logger();
    const std::string text = read_file(log.path() + ".log");
    boost::filesystem::remove(log.path() + ".log");
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the opening line.
    EXPECT_EQ(text.rfind("My logger Engine for " + name + "\n", 0), 0u);
    EXPECT_NE(text.find("Start program:" + name), std::string::npos);
}

TEST_F(SetupLoggerTest, RelativeLogPathIsTakenFromTheWorkingDirectory)
{
    // The folder is made beforehand, since a log file cannot be opened in a folder that does not
    // exist.
    boost::filesystem::create_directory(folder_.path() / "logs");
    const test_support::WorkingDirectory in_folder(folder_.path());
    set_up({"logpath = logs"});
    EXPECT_TRUE(boost::filesystem::exists(folder_.path() / "logs" / "T.log"));
}

TEST_F(SetupLoggerTest, AMissingConfigurationEnablesTheLogBesideTheExecutable)
{
    const test_support::FileBesideExecutable log("logger_missing");
    release_logger();
    // No such file is written, so the defaults apply: the log is on and lies beside the
    // executable. The start line still names the path that was asked for.
    setup_logger_from(log.name().c_str(), false, config_folder_ / "absent.ini");
    ASSERT_NE(get_logger(), nullptr);
    release_logger();
    const std::string text = read_file(log.path() + ".log");
    boost::filesystem::remove(log.path() + ".log");
    EXPECT_NE(text.find("using config file:\"" + (config_folder_ / "absent.ini") + "\""),
              std::string::npos);
}

} // namespace
