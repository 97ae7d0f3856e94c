/*
 * Runs real child processes through ProcessUtil and checks what comes back: the return value, the
 * collected output, the exit status and the log lines. A typical test writes a small shell script
 * into a TempFolder, runs it, and looks for marker files or recorded pids that show whether it ran
 * and what it left behind. In these cases execute tells whether the program could be run and hands
 * over its exit status separately, while start answers 0 or 144 and logs the outcome. PATH and the
 * signal settings belong to the whole process, so the tests that change them put them back before
 * they end.
 */
#include "log/RepeatedLines.hpp"
#include "log/StatusCodes.hpp"
#include "test_support.hpp"
#include "util/ProcessUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using orvantis::ProcessUtil;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

namespace {

// A failed start gives this text twice: as its output and at the end of its error line in the log.
const std::string failed_text = orvantis::get_status_message(orvantis::VMR_EXECUTE_SHELL_FAILED);

// Writes an executable file.
void write_program(const std::string& path, const std::string& text)
{
    write_file(path, text);
    // The mode is set explicitly after the write, since a newly created text file normally has no
    // execute bit and execve would refuse it.
    boost::filesystem::permissions(path, boost::filesystem::perms(0755));
}

// Writes a shell script with the given body into folder and makes it executable.
std::string write_script(const TempFolder& folder, const std::string& name, const std::string& body)
{
    // The name may hold a subfolder, as in "open/program", but that subfolder must already exist.
    const std::string path = folder / name;
    write_program(path, "#!/bin/sh\n" + body);
    return path;
}

// Polls condition until it holds or five seconds have passed.
template <class Condition> bool wait_until(Condition condition)
{
    // The steady clock keeps the five seconds right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so it is evaluated at least once, and once more
    // after the last sleep; a condition that comes true just as the time runs out still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The children of this process that have ended and not been reaped.
std::vector<pid_t> zombie_children()
{
    std::vector<pid_t> zombies;
    boost::system::error_code error;
    // The error_code overloads end the loop on a failure instead of throwing, which would abort
    // the test that asked.
    for (boost::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string stat = read_file((entry->path() / "stat").string());
        // The stat line reads "pid (name) state parent ...", and the name may itself hold spaces
        // and parentheses. Searching for the last ')' gets past it: in "42 (a) b) Z 7" the rest is
        // " Z 7", so the state is Z and the parent is 7.
        const std::string::size_type name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        // Zombies of other parents are skipped. The pid is the first number of the same line, and
        // stoi stops at the space after it.
        if (state == 'Z' && parent == ::getpid())
            zombies.push_back(std::stoi(stat));
    }
    return zombies;
}

bool process_gone(pid_t pid)
{
    // A zombie keeps its /proc entry, so for a child of this process a true result means that it
    // has ended and has also been reaped.
    return !boost::filesystem::exists("/proc/" + std::to_string(pid));
}

// Reads the pid a script wrote into file, and kills that process at scope end.
class RecordedProcess {
public:
    // The script must have written its pid before this runs, because stoi throws on an empty text.
    // Build the object after the call that starts the script.
    explicit RecordedProcess(const std::string& file) : pid_(std::stoi(read_file(file))) {}
    // Ends a long sleeper even when an expectation has failed before. The result of kill is
    // ignored, as the process may already be gone.
    ~RecordedProcess() { ::kill(pid_, SIGKILL); }
    // A copy would send the signal a second time, when the pid may no longer belong to the same
    // process.
    RecordedProcess(const RecordedProcess&) = delete;
    RecordedProcess& operator=(const RecordedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Sets PATH until the end of the scope.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::string& path)
    {
        // The value is copied into a string before setenv runs, since the pointer from getenv may
        // not survive a change of the environment.
        const char* previous = ::getenv("PATH");
        // Tells an unset PATH from an empty one, as previous_ is the empty string for both; the
        // destructor unsets the variable in the first case and sets it to "" in the second.
        had_previous_ = previous != nullptr;
        previous_ = previous ? previous : "";
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedSearchPath()
    {
        if (had_previous_)
            ::setenv("PATH", previous_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // With two copies, the one destroyed last would put the old PATH back again, undoing whatever
    // had been set in between.
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

private:
    bool had_previous_ = false;
    std::string previous_;
};

// Gives a start line without its level prefix. The newline is added after tail, so a match on the
// result also proves that nothing follows the tail on that line.
std::string start_line(const std::string& path, const std::string& tail)
{
    return "execute start command:\"" + path + "\"" + tail + "\n";
}

TEST(ProcessUtilTest, CollectsLongAndFollowingLinesWhole)
{
    TempFolder folder;
    const std::string long_line(300, 'x');
    // The script receives the two characters \n and its printf turns them into a newline. The
    // single quotes hold since long_line has no quote in it.
    const std::string path =
        write_script(folder, "lines", "printf '%s\\n' '" + long_line + "'\necho second\n");
    std::string output;
    EXPECT_EQ(0, ProcessUtil::start(path, output));
    EXPECT_EQ(long_line + "\nsecond\n", output);
}

TEST(ProcessUtilTest, ANulByteEndsThePieceItFallsIn)
{
    // The bytes are printed by the script's printf from octal \000, because a shell argument
    // cannot carry a NUL byte. In the first case "ab" is kept, "cd" and its newline are lost
    // behind the NUL, and the next piece "ef\n" follows directly, giving "abef\n".
    TempFolder folder;
    const std::string run_127(127, 'x');
    const struct {
        std::string printed; // printf format
        std::string collected;
    } cases[] = {
        {"ab\\000cd\\nef\\n", "abef\n"},
        {run_127 + "\\000yz\\nok\\n", run_127 + "ok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        const std::string path = write_script(folder, "nul", "printf '" + c.printed + "'\n");
        std::string output;
        EXPECT_TRUE(ProcessUtil::execute(path, {}, output));
        EXPECT_EQ(c.collected, output);
    }
}

TEST(ProcessUtilTest, PathWithShellCharactersRunsAsThatOneFile)
{
    TempFolder folder;
    // With the working directory in the folder, a shell that interpreted the name would create
    // pwned and pwned2 just where the checks below look for them.
    test_support::WorkingDirectory here(folder.path());
    const std::string path =
        write_script(folder, "a b 'c' \"d\" $HOME; touch pwned `touch pwned2`", "echo ran\n");
    LogCapture log;
    std::string output;
    EXPECT_EQ(0, ProcessUtil::start(path, output));
    EXPECT_EQ("ran\n", output);
    // The newline of the output appears in the log as the four characters \x0a, so the whole
    // result stays on one log line.
    EXPECT_TRUE(log.contains("[INFO]: " + start_line(path, ",result:ran\\x0a")));
    EXPECT_FALSE(boost::filesystem::exists(folder / "pwned"));
    EXPECT_FALSE(boost::filesystem::exists(folder / "pwned2"));
}

TEST(ProcessUtilTest, AProgramThatCannotBeExecutedIsAFailedStart)
{
    TempFolder folder;
    // The five paths fail for different reasons: no such file, no execute permission, a missing
    // interpreter, a folder, and a file whose content the kernel cannot load. The last one would
    // run as a shell script if the start fell back to /bin/sh, as execvp does.
    boost::filesystem::create_directory(folder / "folder");
    const std::string plain = folder / "plain";
    write_file(plain, "#!/bin/sh\necho never\n");
    const std::string bad_interpreter = folder / "bad-interpreter";
    write_program(bad_interpreter, "#!/nonexistent/interpreter\necho never\n");
    const std::string garbage = folder / "garbage";
    // The space after \x04 ends the hex escape; a hex digit in its place would be taken into it.
    write_program(garbage, "\x01\x02\x03\x04 not a program\n");
    const std::string paths[] = {folder / "missing", plain, bad_interpreter, folder / "folder",
                                 garbage};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Output and status begin with values that differ from the expected outcome where a write
        // matters: "kept" must survive the failed execute, while the 0 must be replaced by -1.
        std::string output = "kept";
        int status = 0;
        EXPECT_FALSE(ProcessUtil::execute(path, {"x"}, output, &status));
        EXPECT_EQ("kept", output);
        EXPECT_EQ(-1, status);

        // The capture begins after execute, so the text checked below comes from start.
        LogCapture log;
        output.clear();
        EXPECT_EQ(144, ProcessUtil::start(path, output));
        EXPECT_EQ(failed_text, output);
        const std::string text = log.text();
        // A failed start logs two lines: the usual INFO line with an empty result, and the ERROR
        // line with the reason.
        EXPECT_NE(std::string::npos, text.find("[INFO]: " + start_line(path, ",result:")));
        EXPECT_NE(std::string::npos,
                  text.find("[ERROR]: " + start_line(path, ",failed:" + failed_text)));
    }
    // Where a child was forked before the failure was known, it must have been reaped as well.
    EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessUtilTest, TheLinesOfAStartThatFailsAgainAndAgainAreFoldedUntilOneSucceeds)
{
    TempFolder folder;
    const std::string path = folder / "program";
    LogCapture log;
    // At this level the INFO line of a start stays out of the log, so the exact comparison at the
    // end deals with ERROR lines alone.
    get_logger()->set_level(LOG_NOTIFY);
    orvantis::RepeatedLines::Clock::time_point now;
    // The clock reads the local variable now by reference, so the test moves time by assigning to
    // it; now has to outlive lines.
    const auto lines = boost::make_shared<orvantis::RepeatedLines>([&now] { return now; });
    boost::asio::io_service io_service;
    // Runs one asynchronous start to its end at the given second. The -1 stands for "no answer
    // yet", which works because the codes expected here, 0 and 144, are not negative.
    const auto start = [&](int seconds) {
        now = orvantis::RepeatedLines::Clock::time_point() + std::chrono::seconds(seconds);
        int result = -1;
        ProcessUtil::start(
            io_service, path, [&result](int code, const std::string&) { result = code; },
            nullptr, orvantis::ChildProcess::Options(), lines);
        // An io_service that has run out of work counts as stopped, and run_one would return 0 at
        // once on the next start without this.
        io_service.restart();
        // The loop also ends when no work is left, so a callback that never comes shows as a
        // result of -1 rather than a hang.
        while (result < 0 && io_service.run_one()) {
        }
        return result;
    };
    EXPECT_EQ(start(0), 144);
    EXPECT_EQ(start(301), 144) << "a repeat after 5 minutes, left out with its second line";
    // The file now appears at the very path that failed twice, so the success belongs to the same
    // program as the lines left out.
    write_script(folder, "program", "exit 0\n");
    EXPECT_EQ(start(302), 0);
    boost::filesystem::remove(path);
    EXPECT_EQ(start(303), 144) << "after a start that succeeded, written at once";

    const std::string refused = "[ERROR]: Will not start, not safe to run:" + path +
                                ": No such file or directory\n";
    const std::string failed = "[ERROR]: " + start_line(path, ",failed:" + failed_text);
    // The 2 counts lines, not starts: the single repeat at second 301 would have written one
    // refusal and one failed line.
    const std::string count =
        "[ERROR]: Left out similar lines:2,like:Will not start, not safe to run:,for:" + path +
        "\n";
    // In order: the two lines of second 0, the count written by the success at 302, and the two
    // lines of second 303 in full, as the success ended the series.
    EXPECT_EQ(log.text(), refused + failed + count + refused + failed);
}

TEST(ProcessUtilTest, AlreadyRunningProgramIsAGoodStart)
{
    TempFolder folder;
    // The script exits with 1, yet both forms of start below answer 0, and the form with an output
    // argument passes the text on unchanged.
    const std::string path = write_script(folder, "guarded", "echo 'Already running.'\nexit 1\n");
    std::string output;
    EXPECT_EQ(0, ProcessUtil::start(path, output));
    EXPECT_EQ("Already running.\n", output);
    EXPECT_EQ(0, ProcessUtil::start(path));
}

TEST(ProcessUtilTest, ExecutePassesArgumentsVerbatim)
{
    TempFolder folder;
    // The quoted "$@" keeps arguments apart, and the brackets make an empty argument visible as
    // "[]" and show where one with spaces or a newline ends.
    const std::string path = write_script(
        folder, "echo-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nexit 7\n");
    const std::vector<std::string> args = {"",  "a b",  "'q'",  "\"dq\"", "$HOME",
                                           "*", "; ls", "`id`", "-n",     "line\nbreak"};
    std::string expected;
    for (const std::string& arg : args)
        expected += "[" + arg + "]\n";
    std::string output;
    int status = -1;
    // True means that the program ran; its exit code 7 arrives through status and does not turn
    // the call into a failure.
    EXPECT_TRUE(ProcessUtil::execute(path, args, output, &status));
    EXPECT_EQ(expected, output);
    EXPECT_EQ(7, status);
}

TEST(ProcessUtilTest, ExecuteWaitsForTheExitStatus)
{
    TempFolder folder;
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {"exit 0\n", 0},
        {"exit 3\n", 3},
        {"kill -KILL $$\n", 128 + SIGKILL},
        // Standard output ends long before the exit.
        {"exec >&-\nsleep 0.3\nexit 6\n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string path = write_script(folder, "status", c.body);
        std::string output;
        int status = -1;
        // In the last case the output pipe reaches its end about 0.3 seconds before the exit, so a
        // status taken at end of output would not yet be 6.
        EXPECT_TRUE(ProcessUtil::execute(path, {}, output, &status));
        EXPECT_EQ(c.status, status);
    }
    EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessUtilTest, ARelativeProgramIsNeverSearchedForNorRun)
{
    TempFolder folder;
    test_support::WorkingDirectory here(folder.path());
    const std::string marker = folder / "ran";
    write_script(folder, "tool", "touch '" + marker + "'\necho ran\n");
    // The folder is both the search path and the working directory, so "tool" could be found
    // through PATH and "./tool" through the directory. Not running them is therefore a decision of
    // ProcessUtil and no accident of the setup.
    ScopedSearchPath search(folder.path().string());
    const LogCapture log;
    for (const std::string program : {"tool", "./tool"}) {
        SCOPED_TRACE(program);
        std::string output = "kept";
        EXPECT_FALSE(ProcessUtil::execute(program, {}, output));
        EXPECT_EQ("kept", output);
        EXPECT_TRUE(log.contains("[ERROR]: Not an absolute path, not run:" + program + "\n"));
        output.clear();
        EXPECT_EQ(144, ProcessUtil::start(program, output));
    }
    // The marker path is absolute, so it would appear here whichever directory the script ran in.
    EXPECT_FALSE(boost::filesystem::exists(marker));
}

TEST(ProcessUtilTest, ChildInheritsOnlyTheStandardStreams)
{
    TempFolder folder;
    const std::string file = folder / "open-file";
    write_file(file, "x");
    // None of the three descriptors is opened with a close-on-exec flag, so plain fork and exec
    // would hand them to the child.
    const int file_fd = ::open(file.c_str(), O_RDONLY);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    // The port stays 0, which makes the kernel choose a free one for each bind; the test cannot
    // collide with a port in use.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(file_fd >= 0 && udp >= 0 && listener >= 0);
    ASSERT_EQ(0, ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));

    std::string output;
    // /proc/self is resolved by ls itself, so the listing shows the descriptors of the child and
    // not those of the test.
    EXPECT_TRUE(ProcessUtil::execute("/bin/ls", {"-l", "/proc/self/fd"}, output));
    ::close(file_fd);
    ::close(udp);
    ::close(listener);

    std::set<int> listed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Takes the number in front of the arrow. In "... 00:00 3 -> /proc/9/fd" the last space
        // before the arrow precedes the 3, so the piece between them is "3". The "total" line has
        // no arrow and is skipped.
        const std::string::size_type arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const std::string::size_type name = line.rfind(' ', arrow - 1);
        listed.insert(std::stoi(line.substr(name + 1, arrow - name - 1)));
    }
    EXPECT_EQ(1u, listed.count(1)) << output;
    EXPECT_LE(listed.size(), 4u) << output; // 0, 1, 2 and the listing's own
    // ls opens the folder on the lowest free number, which is at most 3 when nothing beyond 0, 1
    // and 2 was inherited.
    EXPECT_LE(*listed.rbegin(), 3) << output;
    // The link of a socket descriptor reads "socket:[inode]", so this text would give away either
    // of the two sockets.
    EXPECT_EQ(std::string::npos, output.find("socket:")) << output;
    EXPECT_EQ(std::string::npos, output.find(file)) << output;
}

TEST(ProcessUtilTest, ChildStartsWithCleanSignals)
{
    // Blocked and ignored signals pass through fork and exec, so the child shows them unless they
    // are reset before the program starts.
    sigset_t blocked, previous_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    struct sigaction ignore = {}, previous_pipe, previous_hangup;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    ::sigaction(SIGHUP, &ignore, &previous_hangup);

    std::string output;
    // The result is kept and checked after the old settings are back, so that the checks run under
    // the normal signal settings.
    const bool ran =
        ProcessUtil::execute("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, output);

    ::sigaction(SIGHUP, &previous_hangup, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    EXPECT_TRUE(ran);
    // With the usual Linux numbers, an inherited mask would show: SIGUSR1 (10) and SIGTERM (15)
    // give 4200 in SigBlk, SIGHUP (1) and SIGPIPE (13) give 1001 in SigIgn.
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", output);
}

// A program that leaves processes behind which hold its standard output: the start ends
// soon after the program itself, and what they write later still goes somewhere.
TEST(ProcessUtilTest, DetachedHoldersOfTheOutputDoNotHoldTheStart)
{
    TempFolder folder;
    const std::string marker = folder / "late-writer";
    // The sleeper keeps standard output open for 30 seconds. The second process writes "late"
    // after one second and then the marker; were the reading end closed by then, SIGPIPE would end
    // it before the marker is written.
    const std::string path = write_script(folder, "detaches",
                                          "sleep 30 &\necho $! > '" + (folder / "holder.pid") +
                                              "'\n(sleep 1; echo late; echo alive > '" + marker +
                                              "') &\necho started\n");
    std::string output;
    int status = -1;
    EXPECT_TRUE(ProcessUtil::execute(path, {}, output, &status));
    RecordedProcess holder(folder / "holder.pid");
    // The sleeper is still there, so the call returned without waiting for the last holder of the
    // pipe.
    EXPECT_FALSE(process_gone(holder.pid()));
    EXPECT_EQ("started\n", output);
    EXPECT_EQ(0, status);
    // The processes left behind are children of the script and not of the test, so they cannot
    // appear in this list.
    EXPECT_TRUE(zombie_children().empty());
    EXPECT_TRUE(wait_until([&] { return read_file(marker) == "alive\n"; }));
}

TEST(ProcessUtilTest, ProgramThatNeverEndsIsLeftAtTheBoundAndReapedLater)
{
    TempFolder folder;
    // exec replaces the shell but keeps its pid, so the number written through $$ is that of the
    // sleep.
    const std::string path =
        write_script(folder, "hangs",
                     "echo $$ > '" + (folder / "hangs.pid") + "'\necho waiting\nexec sleep 30\n");
    std::string output;
    orvantis::RunningChild left;
    // A program that is still running when the wait is over counts as a good start, with the
    // output it has written so far.
    EXPECT_EQ(0, ProcessUtil::start(path, output, &left));
    EXPECT_EQ("waiting\n", output);
    RecordedProcess child(folder / "hangs.pid");
    EXPECT_FALSE(process_gone(child.pid()));
    EXPECT_TRUE(left.running()) << "the start left the program running";
    ::kill(child.pid(), SIGKILL);
    // The kill alone would leave a zombie with a /proc entry, so the entry vanishing shows that
    // the child was reaped without another call from the test.
    EXPECT_TRUE(wait_until([&] { return process_gone(child.pid()); }));
    // Polled separately, since the mark may be cleared slightly later than the process disappears.
    EXPECT_TRUE(wait_until([&] { return !left.running(); })) << "reaped in the background";
    EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessUtilTest, AStartThatEndsLeavesNothingRunning)
{
    TempFolder folder;
    const std::string path = write_script(folder, "quick", "echo done\n");
    std::string output;
    orvantis::RunningChild left;
    // Marked beforehand, so the check below requires the start to clear an old mark and not merely
    // to leave a new object alone.
    left.mark();
    EXPECT_EQ(0, ProcessUtil::start(path, output, &left));
    EXPECT_FALSE(left.running());
}

TEST(ProcessUtilTest, OutputIsCollectedUpTo64KiBAndTheRestIsDropped)
{
    TempFolder folder;
    // 100 KiB of output, then a marker that shows the rest was still read to the end.
    const std::string path = write_script(
        folder, "talks",
        "head -c 102400 /dev/zero | tr '\\0' 'x'\necho end > '" + (folder / "ended") + "'\n");
    std::string output;
    int status = -1;
    EXPECT_TRUE(ProcessUtil::execute(path, {}, output, &status));
    // Going past the limit is not a failure: the first OUTPUT_LIMIT bytes are returned and the
    // exit status still arrives. With a limit of 64 KiB, 65536 of the 102400 bytes are kept and
    // 36864 dropped.
    EXPECT_EQ(output, std::string(ProcessUtil::OUTPUT_LIMIT, 'x'));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(folder / "ended"), "end\n");
}

TEST(ProcessUtilTest, AnExecutableOthersCouldChangeIsNotStarted)
{
    TempFolder folder;
    // The program itself has mode 0755; it is the folder around it that others may write to, and
    // whoever may do that can replace the file. Hence the error line names the folder. The mode is
    // set with chmod because the umask would narrow one given at creation.
    boost::filesystem::create_directory(folder / "open");
    ::chmod((folder / "open").c_str(), 0777);
    const std::string marker = folder / "ran";
    const std::string path = write_script(folder, "open/program", "touch '" + marker + "'\n");
    LogCapture log;
    std::string output;
    EXPECT_EQ(144, ProcessUtil::start(path, output));
    EXPECT_EQ(failed_text, output);
    EXPECT_FALSE(boost::filesystem::exists(marker));
    EXPECT_TRUE(log.contains("[ERROR]: Will not start, not safe to run:" + (folder / "open") +
                             ": writable by group or others\n"));
    EXPECT_TRUE(log.contains("[ERROR]: " + start_line(path, ",failed:" + failed_text)));
}

TEST(ProcessUtilTest, StopRunsKillallWithTheFileNameAlone)
{
    EXPECT_STREQ("/usr/bin/killall", ProcessUtil::KILLALL);
    TempFolder folder;
    const std::string record = folder / "killall.args";
    const std::string killall = write_script(
        folder, "killall", "printf '%s\\n' \"$#\" \"$@\" > '" + record + "'\necho killed\n");
    LogCapture log;
    const std::string name = "guar ded 'x' \"y\" $z;w";
    EXPECT_EQ(0, ProcessUtil::stop("/opt/app/bin/" + name, killall));
    EXPECT_EQ("1\n" + name + "\n", read_file(record));
    // The log shows the plain word killall and not the path of the script that was really run.
    EXPECT_TRUE(
        log.contains("[INFO]: execute stop command:killall " + name + ",result:killed\\x0a\n"));

    const std::string program = write_script(folder, "guarded", "echo up\n");
    // restart is checked in two halves: the record must now hold the new name, which shows the
    // stop, and the log must hold the start line of the program.
    EXPECT_EQ(0, ProcessUtil::restart(program, killall));
    EXPECT_EQ("1\nguarded\n", read_file(record));
    EXPECT_TRUE(log.contains("[INFO]: " + start_line(program, ",result:up\\x0a")));
}

TEST(ProcessUtilTest, StopWithoutKillallFails)
{
    TempFolder folder;
    LogCapture log;
    EXPECT_EQ(144, ProcessUtil::stop("/opt/app/bin/guarded", folder / "no-killall"));
    // Here nothing follows "failed:", unlike the error line of a failed start, which carries the
    // status text.
    EXPECT_TRUE(log.contains("[ERROR]: execute stop command:killall guarded,failed:\n"));
}

TEST(ProcessUtilTest, SystemExecuteGivesTheWaitStatus)
{
    TempFolder folder;
    write_script(folder, "exit3.sh", "exit 3\n");
    const struct {
        const char* suffix;
        int result;
    } cases[] = {
        {"exit3.sh", 3 << 8},
        {"missing.sh", 127 << 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        testing::internal::CaptureStdout();
        // The folder is passed with its trailing slash, so that it and the suffix form a full path
        // when put together.
        const int result = ProcessUtil::system_execute(folder.path().string() + "/", c.suffix);
        // Ends the capture before the checks, so that their messages reach the real standard
        // output.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ("System execute result:" + std::to_string(c.result) + "\n", printed);
    }
}

} // namespace
