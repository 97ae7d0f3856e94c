// Update scripts in a child process of their own: what they log and their outcome come
// back over the pipe, the bound ends their whole group, their HTTP requests run in the
// child, and what the pipe carries is bounded; with bounds of milliseconds.
#include "HttpTestServer.hpp"
#include "log/StatusCodes.hpp"
#include "model/AutoUpdateItem.hpp"
#include "model/VelmoraUpdateInfo.hpp"
#include "script/ScriptLineBudget.hpp"
#include "script/ScriptProcess.hpp"
#include "script/ScriptRecordReader.hpp"
#include "script/ScriptReport.hpp"
#include "test_support.hpp"
#include "util/ChildSpawn.hpp"
#include "util/LookupFence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace orvantis;
using namespace orvantis::update;
using test_support::group_ends_within;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::WorkingDirectory;
using test_support::write_file;

namespace {

// A steady clock keeps the deadlines and measured times right when the system time is changed.
typedef std::chrono::steady_clock Clock;
const std::chrono::milliseconds MS(1);

// The Lua text that writes the script's process id into the file name of its folder.
std::string write_pid(const std::string& name)
{
    // The first number in /proc/self/stat is the process id. Closing the file puts the number on
    // disk before the rest of the script runs, so it can be read even if the script is killed in
    // an endless loop.
    return "io.open(getUpdateContext():dir() .. '/" + name +
           "', 'w'):write(io.open('/proc/self/stat'):read('*n')):close()\n";
}

// Runs scripts with the test's own thread driving the io_service. The temporary folder is at once
// the working directory, the program folder and the place where scripts leave files for the test
// to read.
class ScriptProcessTest : public ::testing::Test {
protected:
    ScriptProcessTest() : working_(folder_.path()), path_(folder_ / "update.lua.bin")
    {
        info_.program_dir = folder_.path().string();
        info_.temp_dir = folder_.path().string();
        // Scripts see this number as oldversion(); one case below writes it to a file and reads
        // back "41".
        item_.ver = 41;
        item_.host = folder_ / "program";
        // Ample for scripts that end by themselves; tests that mean to reach the bound lower it
        // first.
        options_.bound = std::chrono::seconds(5);
        options_.kill_wait = 100 * MS;
    }

    // Runs text as the package's script; whether it succeeded, once the completion came.
    bool run(const std::string& text)
    {
        write_file(path_, text);
        bool completed = false;
        bool succeeded = false;
        started_at_ = Clock::now();
        ScriptProcess::run(io_service_, path_, info_, item_, options_, [&](bool result) {
            completed = true;
            succeeded = result;
        });
        // Twice the default bound, so a completion that comes only after the bound is still seen.
        // If none comes, the run counts as failed.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!completed && Clock::now() < deadline) {
            // An io_service that ran out of work stays stopped, and run_one_for would then return
            // at once without handling anything; restart clears that state.
            io_service_.restart();
            io_service_.run_one_for(10 * MS);
        }
        completed_at_ = Clock::now();
        EXPECT_TRUE(completed) << "no completion within 10 s";
        return succeeded;
    }
    std::string error_line(const std::string& reason) const
    {
        // The text has to equal the logged line byte for byte, its spelling included.
        return "[ERROR]: execute_lua_file_or_buffer failed,scirpt:" + path_ + ",reason:" + reason +
               "\n";
    }
    std::string bound_line() const
    {
        return "[ERROR]: Execute lau script failed,its process group still ran at the bound and "
               "was ended,script:" +
               path_ + "\n";
    }
    // The lines of the log that begin with prefix.
    std::size_t lines_of(const std::string& prefix) const
    {
        // The newline put in front lets the first line match like the others, and a prefix in the
        // middle of a line is not counted.
        const std::string text = "\n" + log_.text();
        std::size_t count = 0;
        for (std::string::size_type at = 0; (at = text.find("\n" + prefix, at)) != text.npos; ++at)
            ++count;
        return count;
    }
    // Whether the lines are in the log, in this order.
    bool in_order(const std::vector<std::string>& lines) const
    {
        const std::string text = log_.text();
        std::string::size_type at = 0;
        for (const std::string& line : lines) {
            at = text.find(line, at);
            if (at == std::string::npos)
                return false;
            // The search goes on behind the line just found, so a line listed twice must be in the
            // log twice. Other lines may stand between.
            at += line.size();
        }
        return true;
    }

    LogCapture log_;
    TempFolder folder_;
    WorkingDirectory working_; // without "webapp"
    const std::string path_;
    VelmoraUpdateInfo info_;
    AutoUpdateItem item_;
    ChildProcess::Options options_;
    Clock::time_point started_at_;
    Clock::time_point completed_at_;
    boost::asio::io_service io_service_;
};

TEST_F(ScriptProcessTest, TheScriptsLinesAndItsErrorComeBackInOrderAndCountOnce)
{
    // Nothing listens on this port, so the request is refused at once.
    const std::string url = "http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/x";
    // Dropping the object and collecting garbage makes its destructor log before the request does,
    // which fixes the order checked below. The error is raised on the script's fourth line, hence
    // ":4:" in the reason.
    EXPECT_FALSE(run("local files = filemgr.new()\n"
                     "files = nil collectgarbage()\n"
                     "velmorahttp.new():get('" + url + "')\n"
                     "error('bad package')\n"));
    EXPECT_TRUE(in_order({
        "[ERROR]: webapp not exist:",
        "[INFO]: ~FileMgr\n",
        "[WARNING]: Http request get failed for:" + url +
            ",error:" + get_status_message(VMR_CONNECT_SERVER_FAILED) + "\n",
        error_line("Execute script failed: " + path_ + ":4: bad package."),
    })) << log_.text();
    // Each counted once, the client's own ERROR lines of the refused connection too.
    EXPECT_EQ(get_log_stream().warnings(), 1u);
    // A line counted both in the child and in the daemon, or in neither, would make the counter
    // differ from the lines written.
    EXPECT_EQ(get_log_stream().errors(), lines_of("[ERROR]")) << log_.text();
    // The missing webapp, the script's failure and two lines of the client for the refused
    // connection.
    EXPECT_EQ(lines_of("[ERROR]"), 4u) << log_.text();
}

TEST_F(ScriptProcessTest, TheForkWaitsUntilNoLookupOfAnotherThreadIsUnderWay)
{
    write_file(path_, write_pid("ran"));
    // Stands for a lookup under way in another thread. The helper run is not used here because it
    // waits for a completion that cannot come while this pass is held.
    LookupFence::Pass lookup = LookupFence::enter();
    bool completed = false;
    ScriptProcess::run(io_service_, path_, info_, item_, options_,
                       [&](bool) { completed = true; });
    // The loop is driven for 100 ms so that a fork that did not wait would have its chance to
    // show.
    const Clock::time_point until = Clock::now() + 100 * MS;
    while (Clock::now() < until) {
        io_service_.restart();
        io_service_.run_one_for(10 * MS);
    }
    EXPECT_FALSE(completed);
    EXPECT_FALSE(boost::filesystem::exists(folder_ / "ran")) << "forked during a lookup";
    // Gives the pass back; the waiting script must now start and finish by itself.
    lookup.reset();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!completed && Clock::now() < deadline) {
        io_service_.restart();
        io_service_.run_one_for(10 * MS);
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(boost::filesystem::exists(folder_ / "ran"));
}

TEST_F(ScriptProcessTest, TheOutcomeIsTheScriptsOwn)
{
    // An empty line means that no log line is checked. A caught os.exit is an ordinary Lua error,
    // so that script goes on and succeeds. The last case writes nine 0xFF bytes into descriptor 3,
    // its pipe; the exit status is 0, but without a readable outcome the script still fails.
    const struct {
        const char* name;
        const char* script;
        bool succeeded;
        std::string line;
    } cases[] = {
        {"ran to its end",
         "io.open(getUpdateContext():dir() .. '/ran', 'w'):write(getUpdateContext():oldversion())",
         true, ""},
        {"os.exit", "os.exit(3)", false,
         error_line("Execute script failed: os.exit is not available to update scripts.")},
        {"os.exit caught", "assert(not pcall(os.exit, 0))", true, ""},
        {"not Lua", "this is not Lua", false,
         error_line("Load script failed: " + path_ + ":1: syntax error near 'is'.")},
        {"its pipe written over", "assert(io.open('/proc/self/fd/3', 'w')):write(('\\255'):rep(9))",
         false,
         "[ERROR]: Execute lau script failed,no outcome came from its process,exit status:0,"
         "script:" +
             path_ + "\n"},
    };
    // The cases share one log and one folder, so the file "ran" of the first case is still there
    // after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.script), c.succeeded) << log_.text();
        if (!c.line.empty()) {
            EXPECT_TRUE(in_order({c.line})) << log_.text();
        }
    }
    EXPECT_EQ(read_file(folder_ / "ran"), "41");
}

// The bound of the scripts, which no pcall, coroutine or blocking call escapes.
TEST_F(ScriptProcessTest, PastTheBoundTheScriptsGroupIsEndedAndTheScriptFails)
{
    // The scripts are chosen to outlast weaker bounds: an error raised inside would be caught by
    // pcall or coroutine.resume, the tail call never overflows the stack, and sleep blocks in
    // another process. The last one ignores TERM, so a polite signal alone does not end it.
    const char* const scripts[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
        "local function again() return again() end again()",
        "os.execute('sleep 60')",
        "os.execute(\"trap '' TERM; sleep 60\")",
    };
    options_.bound = 250 * MS; // time for the script to write its pid on a busy machine
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // The pid is written first, because what follows it does not return before the bound.
        EXPECT_FALSE(run(write_pid("pid") + script));
        EXPECT_TRUE(in_order({bound_line()})) << log_.text();
        // Its bound, and the group's end; at the idle policy on a busy machine, seconds.
        EXPECT_LT(completed_at_ - started_at_, std::chrono::seconds(5));
        // The script's own pid is used as the id of the group, so the children started by
        // os.execute are covered too.
        EXPECT_TRUE(group_ends_within(std::stoi(read_file(folder_ / "pid")), 5000 * MS))
            << "nothing of its group runs";
    }
}

TEST_F(ScriptProcessTest, ItsHttpRequestsRunInTheChildAndEndWithItsGroup)
{
    {
        // Gone before the next fork: a thread of the test that allocates while the
        // script is forked may leave the sanitizer's allocator locked in the child.
        const http_test::ScriptedServer server(
            http_test::answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
        EXPECT_TRUE(run("local ok, body = velmorahttp.new():get('" + server.url("/a") + "')\n"
                        "io.open(getUpdateContext():dir() .. '/body', 'w'):write(body)\n"))
            << log_.text();
    }
    EXPECT_EQ(read_file(folder_ / "body"), "hello");

    // Takes the request and holds the connection without sending a byte.
    const http_test::ScriptedServer silent(http_test::answer("", http_test::Script::HOLD));
    // Far below the 60 s that the script allows its request, so the bound ends it and not the
    // request's own timeout.
    options_.bound = 300 * MS;
    EXPECT_FALSE(run("local request = velmorahttp.new()\n"
                     "request:setTimeout(60)\n"
                     "request:get('" + silent.url("/slow") + "')\n"));
    // The request did reach the server, so the script was ended while it waited for the answer and
    // not before.
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_TRUE(in_order({bound_line()})) << log_.text();
}

TEST_F(ScriptProcessTest, AScriptThatLogsWithoutEndFillsNeitherTheLogNorTheDaemon)
{
    // Without "webapp" a FileMgr logs an error when made and a line when destroyed, so 3000 of
    // them log far more than is let through. The script still succeeds: lines left out are no
    // failure.
    EXPECT_TRUE(run("for i = 1, 3000 do filemgr.new() end\n")) << log_.text().substr(0, 2000);
    const std::string text = log_.text();
    // The 1024 bytes leave room for what is logged beside the script's own lines, such as the
    // warning about those left out.
    EXPECT_LT(text.size(), ScriptLineBudget::LIMIT + 1024);
    EXPECT_TRUE(in_order({"[WARNING]: Update script logged more than 65536 bytes,lines left out:"}))
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 500));
    // Lines left out must not be counted either, and the one warning is the line that reports
    // them.
    EXPECT_EQ(get_log_stream().errors(), lines_of("[ERROR]"));
    EXPECT_EQ(get_log_stream().warnings(), 1u);
}

// The pipe's records as the child writes them and the daemon reads them, in pieces of any
// size; the budget holds on both sides.
TEST(ScriptRecords, LinesPastTheBudgetAreLeftOutAndTheOutcomeComesLast)
{
    TempFolder folder;
    // A plain file takes the place of the pipe, so the written bytes can be measured and then read
    // in chosen pieces.
    const std::string file = folder / "pipe";
    {
        // The descriptor is closed at the end of this block, before the file is read back.
        const FileDescriptor pipe(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ScriptReport report(pipe.get());
        // A line is 99 letters and a newline, 100 bytes. Level and letter change with i, so a lost
        // or swapped record would show.
        for (int i = 0; i < 2000; ++i)
            report.write_line(i % 5, std::string(99, 'a' + i % 26) + "\n");
        report.end("Execute script failed: x.");
    }
    const std::string bytes = read_file(file);
    EXPECT_LT(bytes.size(), ScriptLineBudget::LIMIT + 1024);

    ScriptRecordReader reader;
    std::vector<ScriptRecord> records;
    // The pieces run 1, 4, 13, 40, 121, 364, 96 and so on, never above 997, so records are cut at
    // many places, within their heads too. The position moves on by the old piece before the next
    // size is computed, and min trims the last piece.
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 997 + 1)
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                    [&](const ScriptRecord& record) { records.push_back(record); });
    // The budget charges a line its 100 bytes and a fixed cost, and only whole lines are carried.
    // Two records follow them: the count of lines left out and the outcome.
    const std::size_t carried = ScriptLineBudget::LIMIT / (100 + ScriptLineBudget::LINE_COST);
    ASSERT_EQ(records.size(), carried + 2);
    for (std::size_t i = 0; i + 2 < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, ScriptRecord::LINE);
        EXPECT_EQ(records[i].level, static_cast<int>(i % 5));
        EXPECT_EQ(records[i].text, std::string(99, 'a' + i % 26) + "\n");
    }
    EXPECT_EQ(records[records.size() - 2].kind, ScriptRecord::LEFT_OUT);
    EXPECT_EQ(records[records.size() - 2].text, std::to_string(2000 - carried));
    EXPECT_EQ(records.back().kind, ScriptRecord::FAILED);
    EXPECT_EQ(records.back().text, "Execute script failed: x.");
    EXPECT_FALSE(reader.broken());
}

TEST(ScriptRecords, BytesThatBreakTheFormEndTheReading)
{
    ScriptRecord line;
    line.text = "fine";
    ScriptRecord too_long;
    too_long.text = std::string(ScriptRecord::TEXT_LIMIT + 1, 'x');
    // The encoder cuts the text at the limit and so cannot make a record that is too long. The
    // head is taken alone and the length, four bytes in the machine's order at offset 2, is
    // overwritten with one more than the limit.
    std::string long_head = too_long.encode().substr(0, ScriptRecord::HEAD);
    const std::uint32_t length = ScriptRecord::TEXT_LIMIT + 1;
    std::memcpy(&long_head[2], &length, sizeof length);
    EXPECT_EQ(too_long.encode().size(), ScriptRecord::HEAD + ScriptRecord::TEXT_LIMIT)
        << "cut when written";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unknown kind", std::string("\x09\0\0\0\0\0", 6)},
        {"text too long", long_head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRecordReader reader;
        std::vector<std::string> texts;
        const ScriptRecordReader::Take take = [&](const ScriptRecord& r) { texts.push_back(r.text); };
        // The two encoded temporaries live until the call returns, so the pointer holds while the
        // reader uses it.
        reader.feed(line.encode().data(), line.encode().size(), take);
        reader.feed(c.bytes.data(), c.bytes.size(), take);
        // A well-formed record after the break must not be delivered: once broken, the reader
        // stays so, and "fine" is taken only once.
        reader.feed(line.encode().data(), line.encode().size(), take);
        EXPECT_EQ(texts, std::vector<std::string>{"fine"});
        EXPECT_TRUE(reader.broken());
    }
}

} // namespace
