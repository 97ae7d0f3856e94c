// The version check and the update pipeline of one item: the check's outcomes and states,
// the update request, the download with its redirections, the installation's failures,
// the stop wait's bound, the same-folder rule and the rules while an update is under way.
// Packages are built in memory and served by scripted loopback servers.
#include "HttpTestServer.hpp"
#include "ItemServiceBed.hpp"
#include "ZipBuilder.hpp"
#include "test_support.hpp"

#include "package/PackageUrl.hpp"
#include "package/WorkFiles.hpp"
#include "util/ChildSpawn.hpp"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace item_test;
using http_test::ScriptedServer;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using zip_test::file_entry;
using zip_test::mode_entry;
using zip_test::ZipBuilder;
using zip_test::ZipEntry;

namespace {

namespace fs = boost::filesystem;

// Drives the version check and the update of one item against scripted servers on the loopback: a
// node server that answers the check and the update request, HTTP servers that hand out packages,
// and a program that is probed, stopped and started. The Pipeline fixture gives the item a real
// folder, so that the tests can compare files, modes and leftovers after an update. Most tests set
// node.update_data, let update_until run the check, the request, the download and the
// installation, and then look at the state, the log and the disk. Tests that call start() again
// first call finish(), so that notes of the old service are not counted for the new one. The last
// tests call the URL and folder helpers directly, without a service.
std::string http_ok(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The length of 0 tells the client that the answer ends with its headers, so it need not wait for
// a body or for the connection to close.
std::string http_redirect(const std::string& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::string package(const std::vector<ZipEntry>& entries)
{
    ZipBuilder builder;
    for (const ZipEntry& entry : entries)
        builder.add(entry);
    return builder.bytes();
}

// The version is fixed at 10015, the one that the fixture's node server announces. The level goes
// in as a decimal number and the url unescaped, so it must hold no quote or backslash.
std::string update_answer(int level, const std::string& url)
{
    return R"({"ver":10015,"level":)" + std::to_string(level) + R"(,"urls":[")" + url + R"("]})";
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    // Matches whole lines. Tests whose line ends in a path or in other varying text search for a
    // prefix with rfind(line, 0) instead.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The regular files below folder, by path relative to it.
std::vector<std::string> regular_files(const fs::path& folder)
{
    std::vector<std::string> found;
    // symlink_status looks at the entry itself, so a link to a file is not listed, and the
    // iterator does not descend into linked folders by default.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            found.push_back(it->path().lexically_relative(folder).string());
    // Directory order is unspecified. Sorted paths can be compared with a literal list.
    std::sort(found.begin(), found.end());
    return found;
}

// An item in a program folder of its own, kept current (and guarded when asked), with a
// node server that has version 10015.
class Pipeline : public ItemServiceBed {
protected:
    Pipeline()
    {
        // The update writes beside the host's executable, so the item needs a folder that holds
        // nothing else. The executable itself is not created here.
        program_dir = folder / "prog";
        fs::create_directory(program_dir);
        item->host = program_dir + "/app";
        item->guard = 1;
        // Long enough that no timed check or probe comes in during a test. Tests that want the
        // cycle to run by itself shorten these two.
        item->interval = 18000;
        item->ginterval = 18000;
        node.latest = 10015;
        // Real seconds, not units: an answered stop request ends the wait long before this, so
        // only tests about the bound make it short.
        settings.stop_wait = std::chrono::seconds(2);
        settings.copy_retry_wait = UNIT;
        // A program that registers again as soon as it is started, as the family's do.
        settings.start_program = [this](boost::asio::io_service& io_service,
                                        const std::string& path, RunningChild& child,
                                        const AutoUpdateService::StartCompletion& done) {
            // The starter is asked for its function at every call, so a test may replace the whole
            // Starter between two services. The registration is sent after it and reaches the
            // service in a later turn of the loop.
            starter.function()(io_service, path, child, done);
            if (register_on_start)
                program.register_at(exchange.port());
        };
    }

    // Starts the service and its check at once; runs until the update has ended in state.
    bool update_until(int state)
    {
        start();
        service->start_check_version();
        // The state alone is not enough. The folder's claim is waited for as well, so that the
        // update has let go of the folder when a test looks at the files in it.
        return run_until([&] { return service->state() == state && folders.size() == 0; });
    }
    // Cancels the service and drops the notification of the cancel.
    void finish()
    {
        service->cancel();
        // An io_service that has been stopped or has run out of work runs nothing until it is
        // restarted. poll() then runs the handlers that are ready, without waiting for timers.
        io_service.restart();
        io_service.poll();
        notes.clear();
    }
    fs::path temp() const { return fs::path(program_dir) / "temp"; }
    // The download files left in the program folder.
    std::size_t downloads_left() const
    {
        // Looks only at the program folder itself, not below it, so unpacked files in temp are not
        // counted. regular_files(temp()) covers those.
        std::size_t count = 0;
        for (fs::directory_iterator it(program_dir), end; it != end; ++it)
            if (it->path().extension() == ".tmp")
                ++count;
        return count;
    }

    TempFolder folder;
    std::string program_dir;
    // When false, the program starts but never registers, so a restart goes through its polls up
    // to the time-out.
    bool register_on_start = true;
};

TEST_F(Pipeline, TheLatestVersionIsTheLowWordOfField11AndDecidesTheNextStep)
{
    // The item has version 10014. 0xFFFFFFFF is -1 as a signed 32-bit number and counts as a test
    // version, not as a newer one. In the last case 2^32 + 10014 has the low word 10014, which is
    // the current version, so the high word must not make it look newer.
    const struct {
        std::int64_t latest;
        int state;
        // Also the number of further notes: the check gives one and an update request that follows
        // gives a second, hence the 1 + update_requests below.
        std::size_t update_requests;
        const char* line;
    } cases[] = {
        {10015, VMR_UPDATE_NO_NEW_VERSION, 1, "[INFO]: Found new version:10015,will update now!"},
        {10014, VMR_CMD_EXEC_OK, 0, "[INFO]: No new version found,current:10014"},
        {0xFFFFFFFFll, VMR_CMD_EXEC_OK, 0,
         "[WARNING]: Using a test version:10014,no need update,current version is:-1"},
        {(std::int64_t(1) << 32) + 10014, VMR_CMD_EXEC_OK, 0,
         "[INFO]: No new version found,current:10014"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest);
        const wire_test::LogCapture log;
        node.latest = c.latest;
        node.peer.received.clear();
        notes.clear();
        start();
        service->start_check_version();
        // Read before the loop has run, so the state has to change inside the call. A second
        // caller in the same turn already finds the item busy.
        EXPECT_EQ(service->state(), VMR_SV_DL_BEGIN_UPDATE);
        ASSERT_TRUE(run_until([&] { return notes.size() == 1 + c.update_requests; }));
        EXPECT_EQ(service->state(), c.state);
        EXPECT_EQ(node.received(ACTION_NODE_AUTOUPDATE), c.update_requests);
        EXPECT_TRUE(contains(log.lines(), c.line));
        const Command& check = node.peer.received.front();
        // Compared as text, so the order of the keys and the newline at the end belong to the
        // expected request.
        EXPECT_EQ(check->data(), R"({"osid":4,"sid":1,"ver":10014})"
                                 "\n");
        finish();
    }
}

TEST_F(Pipeline, AFailedCheckKeepsTheCycleAndATimeOutLeavesState1)
{
    item->interval = 1;
    node.check_result = VMR_DATA_INVALID;
    start();
    service->start_check_version();
    // Three checks need two intervals to pass after a refused one, which shows that the error did
    // not end the cycle.
    ASSERT_TRUE(run_until([&] { return node.received(ACTION_NODE_CHECKVERSION) >= 3; }))
        << "checked again at every interval";
    EXPECT_EQ(notes.front(), VMR_DATA_INVALID);
    finish();

    const wire_test::LogCapture log;
    // Back to the long interval, so that exactly one check runs out and the list of notes holds a
    // single entry.
    item->interval = 18000;
    node.answering = false;
    notes.clear();
    start();
    service->start_check_version();
    ASSERT_TRUE(run_until([&] { return !notes.empty(); }));
    EXPECT_EQ(notes, std::vector<int>{VMR_CMD_EXEC_TIMEOUT});
    EXPECT_EQ(service->state(), VMR_CMD_EXEC_TIMEOUT) << "not left at -98";
    EXPECT_TRUE(contains(log.lines(),
                         "[WARNING]: Wait check_version_response timeout,will wait next to try."));
}

TEST_F(Pipeline, TheRememberedNodeServerIsTheOneTheCheckWentTo)
{
    // The answers come from another port than the one asked.
    LoopbackPeer other(io_service);
    // Returning an empty Command keeps the asked node server silent. The reply leaves from the
    // other socket, with the exchangeid of the request and the item's own version, so the check
    // ends with nothing newer.
    node.peer.set_responder([&](const Command& request) {
        Command reply = answer_to(request, 0);
        reply->set_value(item->ver);
        other.send_commands(
            {reply}, udp::endpoint(boost::asio::ip::address_v4::loopback(), exchange.port()));
        return Command();
    });
    start();
    for (int n = 1; n <= 2; ++n) {
        service->start_check_version();
        ASSERT_TRUE(run_until([&] { return notes.size() == std::size_t(n); }));
    }
    EXPECT_EQ(node.requests(ACTION_NODE_CHECKVERSION), 2u);
    // Had the service remembered the sender of the answer, the second check would have arrived
    // here.
    EXPECT_TRUE(other.received.empty());
    EXPECT_EQ(node_draws, 1) << "drawn once, then remembered";
}

TEST_F(Pipeline, AProgramThatIsOnlyGuardedGetsNoCheck)
{
    item->guard = 2;
    item->interval = 1;
    item->ginterval = 1;
    start();
    // Six probes at a ginterval of 1 span several intervals, so a check would have been due. No
    // draw of a node server means that none was even attempted.
    ASSERT_TRUE(run_until([&] { return program.probes() >= 6; }));
    EXPECT_EQ(node_draws, 0);
    EXPECT_EQ(node.received(ACTION_NODE_CHECKVERSION), 0u);
}

TEST_F(Pipeline, ManuUpdateNowSelectsANodeServerFirstAndRefusesABusyItem)
{
    const wire_test::LogCapture log;
    item->guard = 3;
    item->ginterval = 1;
    start();
    // The first probe is in flight straight after the start. The refusal returns the state that
    // stands in the way, not a general error code.
    EXPECT_EQ(service->manu_update_now(AutoUpdateService::StateCallback()), VMR_SV_DL_GUARDING);
    EXPECT_TRUE(
        contains(log.lines(), std::string("[WARNING]: Can not execute manu_update_now due state:") +
                                  get_status_message(VMR_SV_DL_GUARDING)));
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_CMD_EXEC_OK; }));
    item->guard = 2;
    EXPECT_EQ(service->manu_update_now(AutoUpdateService::StateCallback()), VMR_UPDATE_CONFIG_ERROR)
        << "only guarded, so never updated";
    item->guard = 3;

    // Finding a node server comes before anything changes: on failure the given callback is
    // dropped unheard and the item stays free, so the probes go on.
    node_servers = 0;
    std::vector<int> heard;
    EXPECT_EQ(service->manu_update_now([&](int code) { heard.push_back(code); }),
              VMR_NETWORK_UNREACHABLE);
    const std::size_t probes = program.probes();
    ASSERT_TRUE(run_until([&] { return program.probes() >= probes + 2; })) << "the cycle goes on";
    EXPECT_TRUE(heard.empty());

    node_servers = 1;
    // Waits for the gap between two probes, because with one in flight the call would be refused
    // as at the top of the test.
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_CMD_EXEC_OK; }));
    // From the accepted call on, the new callback replaces the old one. The answer's code goes to
    // heard and notes stays as long as it is here.
    const std::size_t noted = notes.size();
    EXPECT_EQ(service->manu_update_now([&](int code) { heard.push_back(code); }), 0);
    EXPECT_EQ(service->state(), VMR_SV_ST_RETRYING);
    ASSERT_TRUE(run_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front(), VMR_CMD_EXEC_OK) << "the answer's code, to the new callback";
    EXPECT_EQ(notes.size(), noted);
    EXPECT_TRUE(contains(log.lines(),
                         "[WARNING]: Node auto update response but no update for sid:1,version:1"));
}

TEST_F(Pipeline, AnswersThatAreNoUpdateGoBackToTheCycle)
{
    // The rows go from the outside in: an error code, text that is not JSON, a level of 0, a level
    // without urls, and urls given as a string where an array is needed. Only level 0 is a valid
    // answer, which is why it alone ends in VMR_UPDATE_NO_NEW_VERSION.
    const struct {
        int result;
        std::string data;
        int state;
        const char* line;
    } cases[] = {
        {VMR_DATA_INVALID, "", VMR_AUTO_UPDATE_FAILED, "[ERROR]: Auto update response failed:"},
        {0, "not json", VMR_AUTO_UPDATE_FAILED,
         "[ERROR]: Wrong format auto update response:not json"},
        {0, R"({"ver":7,"level":0})", VMR_UPDATE_NO_NEW_VERSION,
         "[WARNING]: Node auto update response but no update for sid:1,version:7"},
        {0, R"({"ver":7,"level":6})", VMR_AUTO_UPDATE_FAILED,
         R"([ERROR]: Wrong format auto update response:{"ver":7,"level":6})"},
        {0, R"({"ver":7,"level":6,"urls":"http://127.0.0.1:9/p.zip"})", VMR_AUTO_UPDATE_FAILED,
         "[ERROR]: Wrong format auto update response:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const wire_test::LogCapture log;
        node.update_result = c.result;
        node.update_data = c.data;
        ASSERT_TRUE(update_until(c.state));
        // The log lines are compared by their beginning, since some of them go on with text that
        // the table does not give.
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(c.line, 0) == 0;
        }));
        // temp is made when an update begins, so its absence shows that the answer was turned down
        // before any work in the folder.
        EXPECT_FALSE(fs::exists(temp())) << "no update began";
        finish();
    }
}

TEST_F(Pipeline, AWholeUpdateStopsCopiesRunsTheScriptsAndRestarts)
{
    item->guard = 3;
    // 0100755 is a regular file with mode 0755, so the installed app shows whether modes survive.
    // Both scripts leave a marker: the Lua script through its context, the shell script through
    // the parent of its own folder, which is the program folder.
    const ScriptedServer server(http_test::answer(http_ok(package({
        mode_entry("app", 0100755),
        file_entry("lib/data.txt", "new data"),
        file_entry("update.lua.bin",
                   "local c = getUpdateContext()\n"
                   "local f = assert(io.open(c:dir() .. '/lua.marker', 'w'))\n"
                   "f:write(c:temp(), ' ', c:level(), ' ', c:sid(), ' ', c:version())\n"
                   "f:close()\n"),
        file_entry("update.shell.bin", "echo shell > \"$(dirname \"$0\")/../shell.marker\"\n"),
    }))));
    // The level is a set of bits: 1 stops the program and starts it again, 2 copies the files, 4
    // runs the Lua script and 8 runs the shell script. 0x0F asks for the four together, and the
    // Lua script reads it back as 15.
    node.update_data = update_answer(0x0F, server.url("/pkg.zip"));
    start();
    // The first probe has to be answered before the manual update, which a busy item refuses.
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_CMD_EXEC_OK; }));
    ASSERT_EQ(service->manu_update_now(AutoUpdateService::StateCallback()), 0);
    ASSERT_TRUE(run_until([&] { return starter.starts.size() == 1; }));
    // The registration that came with the start has not been handled yet, so the restart is still
    // seen under way. Once it is handled, the next probe brings the guarding state.
    EXPECT_EQ(service->state(), VMR_SV_ST_RESTARTING);
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_SV_DL_GUARDING; }))
        << "the re-registration ended the restart";

    EXPECT_EQ(program.stop_requests(), 1u);
    EXPECT_EQ(read_file(program_dir + "/lib/data.txt"), "new data");
    // The four values in the script's order: the unpack folder, level 0x0F as 15, sid 1 and the
    // version from the node's answer.
    EXPECT_EQ(read_file(program_dir + "/lua.marker"), temp().string() + " 15 1 10015");
    EXPECT_EQ(read_file(program_dir + "/shell.marker"), "shell\n");
    struct stat info;
    ASSERT_EQ(::stat(item->host.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Only files are looked for. The temp folder itself may stay for the next update.
    EXPECT_TRUE(regular_files(temp()).empty());
    EXPECT_EQ(downloads_left(), 0u);
    EXPECT_EQ(folders.size(), 0u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /pkg.zip HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Pipeline, AFailedStepEndsTheUpdateAndTheStoppedProgramRunsAgain)
{
    const std::string good = package({file_entry("a.txt", "a")});
    const struct {
        const char* name;
        int level;
        std::string body;
        const char* line;
        // Both the starts and the stop requests that are expected. A failure after the stop must
        // start the program once, while the broken archive fails before the stop although 0x03
        // asks for one, so the program is never touched.
        std::size_t starts;
        // Tells a script that ran and failed from one that was never reached: a failed copy or a
        // failed Lua script must keep the shell script from running.
        bool shell_ran;
    } cases[] = {
        {"the copy fails six times", 0x0B,
         package({file_entry("in_the_way/x", "x"), file_entry("update.shell.bin", "echo ran\n")}),
         "[ERROR]: Copy failed from:", 1, false},
        {"the Lua script fails", 0x0D,
         package({file_entry("update.lua.bin", "error('no')"),
                  file_entry("update.shell.bin", "exit 0\n")}),
         "[ERROR]: Execute lau script failed:update.lua.bin", 1, false},
        {"the shell script exits 3", 0x09,
         package({file_entry("update.shell.bin", "echo ran\nexit 3\n")}),
         "[ERROR]: execute shell failed,exit status:3", 1, true},
        {"the shell script is missing", 0x09, good, "[ERROR]: Will not run, not safe to run:", 1,
         false},
        {"the body is not an archive", 0x03, "this is no zip",
         "[ERROR]: Auto update failed,due to unzip failed:", 0, false},
    };
    // A plain file cannot be replaced by a folder of the same name, so each try to copy
    // in_the_way/x fails until the tries are used up. The file stays for the later cases, whose
    // packages have no such entry.
    write_file(program_dir + "/in_the_way", "a file where the package has a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wire_test::LogCapture log;
        const ScriptedServer server(http_test::answer(http_ok(c.body)));
        node.update_data = update_answer(c.level, server.url("/p.zip"));
        starter.starts.clear();
        // stop_requests() counts what the peer has received, so the list is emptied to let each
        // case count from zero.
        program.peer.received.clear();
        ASSERT_TRUE(update_until(VMR_AUTO_UPDATE_FAILED));
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(c.line, 0) == 0;
        }));
        EXPECT_EQ(starter.starts.size(), c.starts) << "stopped, so started once (not guarded)";
        EXPECT_EQ(program.stop_requests(), c.starts);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("execute shell:") != std::string::npos;
                                }),
                  c.shell_ran ? 1 : 0);
        EXPECT_TRUE(regular_files(temp()).empty());
        EXPECT_EQ(downloads_left(), 0u);
        finish();
    }
}

TEST_F(Pipeline, NothingIsWrittenNorRemovedInAFolderOthersCanWrite)
{
    // Giving a folder to another user needs root. Without it the case of the foreign owner could
    // not be set up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folders must be root's, or another user's";
    // Either script would leave a file named ran in the program folder, so the exact list of files
    // below also shows that no script was run.
    const ScriptedServer server(http_test::answer(http_ok(package({
        file_entry("update.lua.bin", "local f = io.open(getUpdateContext():dir() .. '/ran', 'w')"),
        file_entry("update.shell.bin", "echo ran > \"$(dirname \"$0\")/../ran\"\n"),
    }))));
    const std::string temp_dir = temp().string();
    const struct {
        const char* name;
        // Program folder or temp: either one being open to others is enough to refuse, and the
        // reason must name the one at fault.
        std::string path; // given mode and owner
        // The sticky bit of 01777 keeps others from deleting files but not from adding new ones,
        // so that folder is refused like the plain 0777 one.
        mode_t mode;
        uid_t owner;
        std::string reason;
    } cases[] = {
        {"a folder open to all", program_dir, 0777, 0,
         program_dir + ": writable by group or others"},
        {"a sticky folder open to all", program_dir, 01777, 0,
         program_dir + ": writable by group or others"},
        {"a temp of another user", temp_dir, 0755, 65534, temp_dir + ": owned by another user"},
        {"a temp open to its group", temp_dir, 0775, 0, temp_dir + ": writable by group or others"},
    };
    fs::create_directory(temp());
    write_file(temp_dir + "/keep.txt", "theirs");
    // Named like a download file. It must still be there afterwards, because a refused folder is
    // neither written to nor tidied up.
    write_file(program_dir + "/1700000000.tmp", "theirs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wire_test::LogCapture log;
        ::chmod(c.path.c_str(), c.mode);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
        node.update_data = update_answer(0x0E, server.url("/p.zip"));
        ASSERT_TRUE(update_until(VMR_AUTO_UPDATE_FAILED));
        EXPECT_TRUE(contains(log.problems(), "[ERROR]: Auto update failed,will not write into the "
                                             "folder:" +
                                                 program_dir + ",info:" + c.reason));
        EXPECT_TRUE(server.requests().empty()) << "it fails before it downloads";
        EXPECT_EQ(regular_files(program_dir),
                  (std::vector<std::string>{"1700000000.tmp", "temp/keep.txt"}));
        // Owner and mode are put back before the next case, which would otherwise fail for the
        // reason of this one.
        ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
        ::chmod(c.path.c_str(), 0755);
        finish();
    }
}

TEST_F(Pipeline, AProgramFolderChangedDuringTheStopWaitIsNotWrittenInto)
{
    const std::string old = program_dir + ".old";
    const std::string elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        const char* name;
        // Runs in the middle of the stop wait, after the folder was accepted and the package
        // fetched but before anything is copied. The folder therefore has to be looked at again
        // once the wait is over.
        std::function<void()> change;
        std::function<void()> undo;
        std::string reason;
    } cases[] = {
        {"swapped for a link",
         [&] {
             // The real folder moves away and a link takes its name, so a copy that went by the
             // path would land in elsewhere.
             fs::rename(program_dir, old);
             fs::create_directory_symlink(elsewhere, program_dir);
         },
         [&] {
             fs::remove(program_dir);
             fs::rename(old, program_dir);
         },
         program_dir + ": no longer the folder that the update began in"},
        {"opened to all", [&] { ::chmod(program_dir.c_str(), 0777); },
         [&] { ::chmod(program_dir.c_str(), 0755); },
         program_dir + ": writable by group or others"},
    };
    const ScriptedServer server(
        http_test::answer(http_ok(package({file_entry("got.txt", "new")}))));
    // An unanswered stop request keeps the wait open for its full bound. An answer would let the
    // copy begin before the folder is changed.
    program.answering_stops = false;
    settings.stop_wait = UNIT * 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wire_test::LogCapture log;
        // The count goes on across the cases, so the wait below looks for one more request than
        // before, not for a fixed number.
        const std::size_t stops = program.stop_requests();
        node.update_data = update_answer(0x03, server.url("/p.zip"));
        start();
        service->start_check_version();
        ASSERT_TRUE(run_until([&] { return program.stop_requests() > stops; }));
        c.change();
        ASSERT_TRUE(run_until(
            [&] { return service->state() == VMR_AUTO_UPDATE_FAILED && folders.size() == 0; }));
        EXPECT_TRUE(contains(log.problems(), "[ERROR]: Auto update failed,will not write into the "
                                             "folder:" +
                                                 program_dir + ",info:" + c.reason));
        c.undo();
        // The clean-up ended while the path still led to the changed folder. In the swapped case
        // the original is found empty nevertheless, so its files were removed through the folder
        // itself and not through the name.
        EXPECT_EQ(regular_files(program_dir), std::vector<std::string>()) << "all cleaned up";
        EXPECT_EQ(regular_files(elsewhere), std::vector<std::string>());
        finish();
    }
}

TEST_F(Pipeline, DownloadsFollowAtMostTenRedirectionsIntoOneFile)
{
    const std::string body = package({file_entry("got.txt", "followed")});
    const ScriptedServer target(http_test::answer(http_ok(body)));
    // The servers are made from the last hop to the first, as each redirection needs the url of a
    // server that already listens. Three ports take part, so the download has to connect anew for
    // each hop.
    const ScriptedServer second(http_test::answer(http_redirect(target.url("/pkg.zip"))));
    const ScriptedServer first(http_test::answer(http_redirect(second.url("/second"))));
    node.update_data = update_answer(0x02, first.url("/first"));
    ASSERT_TRUE(update_until(VMR_CMD_EXEC_OK));
    EXPECT_EQ(read_file(program_dir + "/got.txt"), "followed");
    EXPECT_EQ(target.requests().size(), 1u);
    finish();

    const wire_test::LogCapture log;
    // The location has no host, so it is taken against the current url and leads back to the same
    // server without end.
    const ScriptedServer loop(http_test::answer(http_redirect("/loop")));
    node.update_data = update_answer(0x02, loop.url("/loop"));
    ASSERT_TRUE(update_until(VMR_AUTO_UPDATE_FAILED));
    EXPECT_EQ(loop.requests().size(), 11u) << "the first request and ten redirections";
    EXPECT_TRUE(
        contains(log.lines(), "[ERROR]: Download update file failed,more redirections than:10"));
    EXPECT_EQ(downloads_left(), 0u);
}

TEST_F(Pipeline, ADownloadFileReplacedByALinkDuringARedirectionWritesNothingElsewhere)
{
    const std::string outside = folder / "outside";
    write_file(outside, "not to be written");
    const ScriptedServer target(
        http_test::answer(http_ok(package({file_entry("got.txt", "followed")}))));
    http_test::Script slow = http_test::answer(http_redirect(target.url("/pkg.zip")));
    // Holds the answer back for 100 ms, which is the time in which the test swaps the download
    // file.
    slow.steps.front().pause_ms = 100;
    const ScriptedServer first(slow);
    node.update_data = update_answer(0x02, first.url("/first"));
    start();
    service->start_check_version();
    ASSERT_TRUE(run_until([&] { return first.requests().size() == 1; }));
    // While the redirection is on its way, the download file's name becomes a link.
    fs::path download;
    // The download file exists as soon as the first request is out. Its name depends on the moment
    // of the download, so it is found by its extension.
    for (fs::directory_iterator it(program_dir), end; it != end; ++it)
        if (it->path().extension() == ".tmp")
            download = it->path();
    ASSERT_FALSE(download.empty());
    fs::remove(download);
    // The name now leads to a file outside the folder. The body that arrives after the redirection
    // has to go to the file opened earlier, not to whatever the name stands for by then.
    fs::create_symlink(outside, download);
    // Waits for any end of the update and not for a certain state, so that the checks below can
    // tell which end it was.
    ASSERT_TRUE(run_until([&] { return folders.size() == 0 && !service->busy(); }));
    EXPECT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(read_file(outside), "not to be written");
    EXPECT_EQ(service->state(), VMR_AUTO_UPDATE_FAILED) << "what the name leads to is no package";
    EXPECT_FALSE(fs::exists(fs::symlink_status(download))) << "the link is removed, not followed";
}

TEST_F(Pipeline, ATempThatIsNoFolderFailsAndWhatItPointsToStaysUntouched)
{
    const std::string elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    write_file(elsewhere + "/keep.txt", "keep");
    // The link leads to a real folder, so a test that follows links would accept it and unpack
    // over keep.txt.
    fs::create_directory_symlink(elsewhere, temp());
    const ScriptedServer server(
        http_test::answer(http_ok(package({file_entry("keep.txt", "new")}))));
    node.update_data = update_answer(0x02, server.url("/p.zip"));
    const wire_test::LogCapture log;
    ASSERT_TRUE(update_until(VMR_AUTO_UPDATE_FAILED));
    EXPECT_TRUE(contains(log.lines(),
                         "[ERROR]: update failed,create temp folder failed:" + temp().string()));
    EXPECT_EQ(read_file(elsewhere + "/keep.txt"), "keep");
    EXPECT_EQ(regular_files(elsewhere), std::vector<std::string>{"keep.txt"});
    // temp is prepared before the download, so a bad one costs no request and leaves no download
    // file.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(downloads_left(), 0u);
}

TEST_F(Pipeline, TheStartRemovesWhatAKilledUpdateLeftUnlessAnUpdateHoldsTheFolder)
{
    // Only beside a program that could be started.
    write_file(item->host, "#!/bin/sh\n");
    ::chmod(item->host.c_str(), 0755);
    const std::string download = program_dir + "/1700000000.tmp";
    const fs::path part = temp() / ".unzip-1-1.part";
    write_file(download, "half a download");
    fs::create_directories(temp());
    write_file(part.string(), "half an entry");
    {
        // Stands for another update in the same folder. As long as the claim is held, start() must
        // leave the work files alone.
        const orvantis::update::UpdateFolders::Claim held = folders.claim(program_dir);
        start();
        EXPECT_TRUE(fs::exists(download)) << "the update under way there owns it";
        EXPECT_TRUE(fs::exists(part));
        finish();
    }
    // The claim ended with the block above, so this start may clean up. It does so inside the
    // call: the files are looked for without a turn of the loop in between.
    const wire_test::LogCapture log;
    start();
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::is_directory(temp()));
    EXPECT_TRUE(
        contains(log.problems(),
                 "[WARNING]: Removed a work file of an update that did not end:" + download));
    EXPECT_EQ(folders.size(), 0u) << "the folder is free again";
}

TEST_F(Pipeline, TwoItemsOfOneFolderNeverUpdateAtTheSameTime)
{
    const std::string body = package({file_entry("b.txt", "b")});
    http_test::Script slow = http_test::answer(http_ok(body));
    // Keeps the first update in its download for 150 ms, while the second item asks for the same
    // folder.
    slow.steps.front().pause_ms = 150;
    const ScriptedServer server(slow);
    node.update_data = update_answer(0x02, server.url("/p.zip"));
    start();
    service->start_check_version();
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_SV_DL_DOWNLOADING; }));

    const wire_test::LogCapture log;
    // A copy of the item with another id and another executable. Only the folder is shared, so
    // what collides is the folder and not the item or the program.
    const AutoUpdateItemPtr neighbour = boost::make_shared<AutoUpdateItem>(*item);
    neighbour->host = program_dir + "/other";
    neighbour->id = 2;
    // It has no state callback and is not started: the test calls its check by hand and reads its
    // state.
    const AutoUpdateServicePtr second =
        boost::make_shared<AutoUpdateService>(io_service, neighbour, settings);
    second->start_check_version();
    ASSERT_TRUE(run_until([&] { return second->state() == VMR_AUTO_UPDATE_FAILED; }));
    EXPECT_TRUE(contains(log.problems(), "[WARNING]: Another update is under way in the folder:" +
                                             program_dir + ",will update at the next interval."));
    EXPECT_EQ(service->state(), VMR_SV_DL_DOWNLOADING);
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_CMD_EXEC_OK; }));
    // The second item gave up before its download. The claim is taken before any package is
    // fetched.
    EXPECT_EQ(server.requests().size(), 1u);

    // The refusal leaves nothing behind that would block a later try, so the same service now gets
    // through and fetches the package itself.
    second->start_check_version();
    ASSERT_TRUE(run_until([&] {
        return second->state() == VMR_CMD_EXEC_OK && folders.size() == 0;
    })) << "the folder is free again";
    EXPECT_EQ(server.requests().size(), 2u);
    second->cancel();
}

TEST_F(Pipeline, WhileAnUpdateIsUnderWayNothingElseChangesIt)
{
    item->guard = 3;
    // A slow 404 gives a download that is under way for 100 ms and then fails without changing the
    // folder.
    http_test::Script slow =
        http_test::answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    slow.steps.front().pause_ms = 100;
    const ScriptedServer server(slow);
    node.update_data = update_answer(0x02, server.url("/p.zip"));
    start();
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_CMD_EXEC_OK; }));
    ASSERT_EQ(service->manu_update_now(AutoUpdateService::StateCallback()), 0);
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_SV_DL_DOWNLOADING; }));
    const std::size_t probes = program.probes();
    // The registration, the check and the second update request each arrive in the middle of the
    // download. None may send anything or change the state, and the last one returns the state
    // that stands in its way.
    service->on_re_reghost();
    service->start_check_version();
    EXPECT_EQ(service->manu_update_now(AutoUpdateService::StateCallback()), VMR_SV_DL_DOWNLOADING);
    // Unlike the calls above this one takes effect at once: the guarding bit is cleared and saved,
    // but the running update keeps its state. Its end then finds an item without guarding and
    // sends no probe.
    service->stop_guard();
    EXPECT_EQ(item->guard, 1);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(service->state(), VMR_SV_DL_DOWNLOADING);
    ASSERT_TRUE(run_until([&] { return service->state() == VMR_AUTO_UPDATE_FAILED; }));
    EXPECT_EQ(program.probes(), probes) << "not guarded any more: no probe";
    EXPECT_EQ(node.received(ACTION_NODE_CHECKVERSION), 0u);
    // The one request of the manual update, which goes to the node server without a version check
    // before it.
    EXPECT_EQ(node.received(ACTION_NODE_AUTOUPDATE), 1u);
}

TEST_F(Pipeline, TheStopWaitEndsAtItsBoundOrAtTheAnswerAndServesMeanwhile)
{
    start();
    std::vector<int> ends;
    const auto record = [&](int code) { ends.push_back(code); };
    service->stop_service_and_wait(record);
    // Joins the wait that is already open: both callbacks hear the one answer and the program gets
    // one request.
    service->stop_service_and_wait(record);
    EXPECT_TRUE(ends.empty()) << "never from inside the call";
    ASSERT_TRUE(run_until([&] { return ends.size() == 2; }));
    EXPECT_EQ(ends, (std::vector<int>{0, 0}));
    EXPECT_EQ(program.stop_requests(), 1u) << "the second call joined the first";

    const wire_test::LogCapture log;
    // Set before the next start(), as the bound has to be in place for the new service. Two units
    // are less than the exchange takes to give up, so the end comes from the wait's own timer.
    settings.stop_wait = UNIT * 2; // before the exchange gives up
    program.answering_stops = false;
    ends.clear();
    finish();
    start();
    bool served = false;
    // Runs only if the loop keeps turning during the wait. A stop wait that blocked would leave
    // served false.
    io_service.post([&] { served = true; });
    service->stop_service_and_wait(record);
    ASSERT_TRUE(run_until([&] { return ends.size() == 1; }));
    EXPECT_TRUE(served);
    EXPECT_EQ(ends.front(), VMR_CMD_EXEC_TIMEOUT);
    // Lets the exchange's own time-out come in. The wait has ended by then, so the callback must
    // not be called again.
    run_for(UNIT * 10);
    EXPECT_EQ(ends.size(), 1u) << "the exchange's later time-out changes nothing";
    EXPECT_TRUE(contains(log.problems(),
                         "[ERROR]: Wait failed:no answer to the stop request within the bound"));

    program.answering_stops = true;
    program.stop_result = VMR_DATA_INVALID;
    settings.stop_wait = std::chrono::seconds(2);
    ends.clear();
    finish();
    start();
    service->stop_service_and_wait(record);
    // The cancel does not cut the stop wait short or replace its result: the callback still hears
    // the code that the program answered with.
    service->cancel();
    ASSERT_TRUE(run_until([&] { return ends.size() == 1; })) << "a cancelled service's too";
    EXPECT_EQ(ends.front(), VMR_DATA_INVALID);
}

TEST_F(Pipeline, AStopRequestGivenUpByTheExchangeStillWaitsForItsBoundAndSoDoesTheUpdate)
{
    // The exchange gives the stop request up long before the bound of the wait.
    settings.stop_wait = exchange.give_up_time() * 4;
    program.answering_stops = false;
    const ScriptedServer server(
        http_test::answer(http_ok(package({file_entry("got.txt", "new")}))));
    node.update_data = update_answer(0x03, server.url("/p.zip"));
    start();
    service->start_check_version();
    ASSERT_TRUE(run_until([&] { return program.stop_requests() == 1; }));
    // Seen here a while after it was sent, all the more at the idle policy on a busy machine.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return exchange.pending_count() == 0; }))
        << "the exchange gives the request up";
    // One more give-up time brings the test to about half of the bound. A wait that ended with the
    // exchange's time-out would have copied by now.
    run_for(std::chrono::duration_cast<std::chrono::milliseconds>(exchange.give_up_time()));
    EXPECT_FALSE(fs::exists(program_dir + "/got.txt")) << "nothing is copied over a program "
                                                          "that did not answer, before the bound";
    ASSERT_TRUE(run_until([&] { return fs::exists(program_dir + "/got.txt"); }));
    // The request was sent a little before asked was taken, so the measured time may fall short of
    // the bound. Two units are allowed for that.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, settings.stop_wait - 2 * UNIT);
}

TEST_F(Pipeline, TheShellScriptsWholeGroupHasEndedBeforeTheProgramStartsAgain)
{
    const std::string marker = program_dir + "/member.marker";
    // The shell exits at once and leaves a member of its group that writes the marker 0.3 seconds
    // later. Starting at the shell's exit would find no marker yet.
    const ScriptedServer server(http_test::answer(http_ok(package({file_entry(
        "update.shell.bin",
        "(sleep 0.3; echo ended > \"$(dirname \"$0\")/../member.marker\") &\nexit 0\n")}))));
    node.update_data = update_answer(0x09, server.url("/p.zip"));
    std::vector<std::string> marker_at_start;
    // Keeps a copy of the fixture's function before the setting is replaced. Calling through the
    // setting from inside the new function would call itself without end.
    const AutoUpdateService::ProgramStarter starter_function = settings.start_program;
    settings.start_program = [&](boost::asio::io_service& io, const std::string& path,
                                 RunningChild& child,
                                 const AutoUpdateService::StartCompletion& done) {
        // Read at the very moment of the start, as the marker would be there in any case by the
        // time the update has ended.
        marker_at_start.push_back(read_file(marker));
        starter_function(io, path, child, done);
    };
    const wire_test::LogCapture log;
    ASSERT_TRUE(update_until(VMR_CMD_EXEC_OK));
    // The single entry also shows that the program, which is not guarded, is started just once.
    EXPECT_EQ(marker_at_start, std::vector<std::string>{"ended\n"})
        << "the leader's exit is not the end of what it started";
    EXPECT_TRUE(
        contains(log.lines(), "[INFO]: Started the service once after the update:" + item->host));
    EXPECT_TRUE(regular_files(temp()).empty());
}

TEST_F(Pipeline, AShellScriptPastItsBoundFailsTheUpdateOnceItsGroupIsEnded)
{
    settings.script_bound = UNIT * 200; // time for the shell to write its pid on a busy machine
    settings.script_kill_wait = UNIT * 20;
    // The script stores its pid and ignores TERM. An ignored signal stays ignored in the programs
    // it starts, so TERM ends neither the shell nor the two sleeps, and they have to be ended by
    // force.
    const ScriptedServer server(http_test::answer(http_ok(
        package({file_entry("update.shell.bin", "echo $$ > \"$(dirname \"$0\")/../script.pid\"\n"
                                                "trap '' TERM\nsleep 30 &\nsleep 30\n")}))));
    node.update_data = update_answer(0x09, server.url("/p.zip"));
    std::vector<bool> group_ran_at_start;
    const AutoUpdateService::ProgramStarter starter_function = settings.start_program;
    settings.start_program = [&](boost::asio::io_service& io, const std::string& path,
                                 RunningChild& child,
                                 const AutoUpdateService::StartCompletion& done) {
        // The pid that the script wrote is used as the number of its process group, since the
        // script leads a group of its own.
        const pid_t group = std::stoi(read_file(program_dir + "/script.pid"));
        group_ran_at_start.push_back(test_support::group_has_live_members(group));
        starter_function(io, path, child, done);
    };
    const wire_test::LogCapture log;
    ASSERT_TRUE(update_until(VMR_AUTO_UPDATE_FAILED));
    const std::vector<std::string> lines = log.problems();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[ERROR]: execute shell failed,its process group still ran at the "
                          "bound and was ended,script:",
                          0) == 0;
    }));
    // One start, with nobody of the group left. A member that still ran could go on changing the
    // folder under the new program.
    EXPECT_EQ(group_ran_at_start, std::vector<bool>{false}) << "started once the group had ended";
    EXPECT_TRUE(regular_files(temp()).empty());
}

// One road of an item: how the bed is set for it, what begins it beyond the start of the
// cycle, and when it has ended.
struct Road {
    const char* name;
    // The item's guard bits: 1 is kept current, 2 is guarded, 3 is both. They decide whether
    // probes, checks or both carry the cycle on after the road.
    int guard;
    // Called before start(), so that the first probe or check already meets the changed fakes.
    // begin comes after it, when there is a service to call.
    std::function<void()> set;
    std::function<void()> begin;
    std::function<bool()> ended;
    // The cycle goes on by itself; else once the program registers again.
    bool by_itself;
};

TEST_F(Pipeline, EveryRoadEndsInAStateFromWhichTheCycleGoesOn)
{
    const wire_test::LogCapture log;
    item->interval = 1;
    item->ginterval = 1;
    // Two polls give three starts, one for each poll and a last one. The roads that time out look
    // for exactly this number.
    settings.restart_polls = 2;
    // Two of the roads clear the host, so it is kept here and put back before each road.
    const std::string host = item->host;
    // One package serves the roads that install and the one that fails: level 0x02 only copies
    // a.txt, while 0x0A also runs the script, which exits with 3.
    const ScriptedServer packages(http_test::answer(
        http_ok(package({file_entry("a.txt", "a"), file_entry("update.shell.bin", "exit 3\n")}))));
    const std::string package_url = packages.url("/p.zip");
    // Nothing listens on the port, so the download fails at the connection.
    const std::string nowhere =
        "http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/p.zip";
    const auto silent = [&] { program.answering = false; };
    const auto unregistered = [&] {
        program.answering = false;
        register_on_start = false;
    };
    const auto explicit_restart = [&] {
        service->get_host_service_executable(settings.restart_polls);
    };
    const auto update = [&](int level, const std::string& url) {
        // level and url are captured by value, because they are parameters and gone when the
        // returned function is called. The fixture's members outlive it and may go by reference.
        return [&, level, url] { node.update_data = update_answer(level, url); };
    };
    const auto state_after_download = [&](int state) {
        // The request is asked for beside the state, since an item may be in such a state before a
        // first package has been fetched.
        return [&, state] { return packages.requests().size() >= 1 && service->state() == state; };
    };
    const auto noted = [&](int code) { return [&, code] { return count(code) >= 1; }; };
    const auto none = [] {};
    // In the road that times out, four probes and the restart make the five time-outs. After a
    // probe answered with an error the cycle waits for a registration, so that road alone has
    // by_itself false.
    const Road roads[] = {
        {"a probe answered", 2, none, none, noted(VMR_CMD_EXEC_OK), true},
        {"a probe unanswered", 2, silent, none, noted(VMR_CMD_EXEC_TIMEOUT), true},
        {"a probe answered with an error", 2, [&] { program.result = VMR_DATA_INVALID; }, none,
         noted(VMR_DATA_INVALID), false},
        {"a restart ended by the registration", 2, silent, none, noted(VMR_CMD_EXEC_OK), true},
        {"a restart that timed out", 2, unregistered, none,
         [&] { return starter.starts.size() == 3 && count(VMR_CMD_EXEC_TIMEOUT) >= 5; }, true},
        {"a restart whose start fails", 2,
         [&] {
             silent();
             starter.result = VMR_EXECUTE_SHELL_FAILED;
         },
         none, noted(VMR_EXECUTE_SHELL_FAILED), true},
        {"a restart without an executable", 2,
         [&] {
             silent();
             item->host.clear();
         },
         none, noted(VMR_EXECUTE_SHELL_FAILED), true},
        {"a restart of a program not guarded, ended by the registration", 1, none, explicit_restart,
         [&] { return !starter.starts.empty() && count(VMR_CMD_EXEC_OK) >= 1; }, true},
        {"a restart of a program not guarded that timed out", 1, unregistered, explicit_restart,
         [&] { return starter.starts.size() == 3 && count(VMR_CMD_EXEC_TIMEOUT) >= 1; }, true},
        {"a restart of a program not guarded whose start fails", 1,
         [&] { starter.result = VMR_EXECUTE_SHELL_FAILED; }, explicit_restart,
         noted(VMR_EXECUTE_SHELL_FAILED), true},
        {"a restart of a program not guarded without an executable", 1, [&] { item->host.clear(); },
         explicit_restart, noted(VMR_EXECUTE_SHELL_FAILED), true},
        {"a check without a node server", 1, [&] { node_servers = 0; }, none,
         noted(VMR_NETWORK_UNREACHABLE), true},
        {"a check answered with an error", 1, [&] { node.check_result = VMR_DATA_INVALID; }, none,
         noted(VMR_DATA_INVALID), true},
        {"a check unanswered", 1, [&] { node.answering = false; }, none,
         noted(VMR_CMD_EXEC_TIMEOUT), true},
        {"a check that finds no newer version", 1, [&] { node.latest = item->ver; }, none,
         noted(VMR_CMD_EXEC_OK), true},
        {"an update request refused", 1, [&] { node.update_result = VMR_DATA_INVALID; }, none,
         noted(VMR_DATA_INVALID), true},
        {"an update with nothing to do", 1, none, none,
         [&] { return service->state() == VMR_UPDATE_NO_NEW_VERSION; }, true},
        {"an update whose download fails", 1, update(0x02, nowhere), none,
         [&] { return service->state() == VMR_AUTO_UPDATE_FAILED; }, true},
        {"an update that installs", 1, update(0x02, package_url), none,
         state_after_download(VMR_CMD_EXEC_OK), true},
        {"an update whose shell script fails", 1, update(0x0A, package_url), none,
         state_after_download(VMR_AUTO_UPDATE_FAILED), true},
        {"an update that stops a program not guarded and starts it once", 1,
         update(0x03, package_url), none,
         [&] { return !starter.starts.empty() && service->state() == VMR_CMD_EXEC_OK; }, true},
        {"an update that stops a guarded program and restarts it", 3, update(0x03, package_url),
         none,
         [&] {
             return !starter.starts.empty() && folders.size() == 0 &&
                    service->state() != VMR_SV_ST_RESTARTING;
         },
         true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        item->guard = road.guard;
        item->host = host;
        program.answering = true;
        program.result = 0;
        register_on_start = true;
        // Drops the result and the starts of the road before. The fixture's start function reads
        // this member at each call, so the new one takes effect without touching the settings.
        starter = Starter();
        node.answering = true;
        node.check_result = 0;
        node.update_result = 0;
        node.latest = 10015;
        // Level 0 means nothing to do, so a road that reaches the update request without data of
        // its own ends there.
        node.update_data = R"({"ver":1,"level":0})";
        node_servers = 1;
        road.set();
        start();
        road.begin();
        ASSERT_TRUE(run_until(road.ended));
        // A road that ended in a busy state would have later checks, probes and requests refused,
        // with nothing left to end that state.
        EXPECT_FALSE(service->busy()) << "state " << service->state();
        // Any growth of the sum counts as life. The draws have to be in it: without a node server
        // no check is ever sent, and on that road the tries show in nothing else.
        const auto steps = [&] {
            return program.probes() + node.received(ACTION_NODE_CHECKVERSION) + node_draws;
        };
        // Taken before the registration below, so that the probe it brings counts as a new step.
        const std::size_t before = steps();
        if (!road.by_itself)
            service->on_re_reghost();
        EXPECT_TRUE(run_until([&] { return steps() > before; })) << "the cycle goes on";
        finish();
    }
}

TEST(PackageUrl, RedirectionsAreTakenAgainstTheCurrentUrlAndNeverLeaveTls)
{
    // A location without a scheme keeps that of the current url, and one without a host also keeps
    // the login and port. The old query is dropped, and ../ stops at the root, so ../../../c from
    // /a/b gives /c. From https only https is followed, in any letter case. Schemes other than
    // http and https are refused, and so is http:g, which has no host.
    const struct {
        const char* current;
        const char* location;
        const char* next; // "" when refused
    } cases[] = {
        {"http://127.0.0.1:81/a/b.zip", "http://127.0.0.1:82/c.zip", "http://127.0.0.1:82/c.zip"},
        {"http://127.0.0.1:81/a/b.zip?x=1", "/pkg.zip", "http://127.0.0.1:81/pkg.zip"},
        {"https://u:p@127.0.0.1:8443/a", "/b?c", "https://u:p@127.0.0.1:8443/b?c"},
        {"https://[::1]:8443/a", "/b", "https://[::1]:8443/b"},
        {"https://127.0.0.1/a", "//127.0.0.2/b", "https://127.0.0.2/b"},
        {"http://127.0.0.1/a", "HTTPS://127.0.0.1/b", "https://127.0.0.1/b"},
        {"http://127.0.0.1/a", "https://127.0.0.1/b", "https://127.0.0.1/b"},
        {"https://127.0.0.1/a", "http://127.0.0.1/b", ""},
        {"https://127.0.0.1/a", "HTTP://127.0.0.1/b", ""},
        {"http://127.0.0.1/a", "", ""},
        {"http://127.0.0.1/a", "b.zip", "http://127.0.0.1/b.zip"},
        {"http://127.0.0.1:81/a/b/c.zip", "other.zip", "http://127.0.0.1:81/a/b/other.zip"},
        {"http://127.0.0.1:81/a/b/c.zip", "../c.zip", "http://127.0.0.1:81/a/c.zip"},
        {"http://127.0.0.1:81/a/c.zip?x=1", "?y=2", "http://127.0.0.1:81/a/c.zip?y=2"},
        {"https://u:p@127.0.0.1:8443/a/b", "../../../c", "https://u:p@127.0.0.1:8443/c"},
        {"http://127.0.0.1/a", "g:h", ""},
        {"http://127.0.0.1/a", "http:g", ""},
        {"http://127.0.0.1/a", "ftp://127.0.0.1/b", ""},
        {"http://127.0.0.1/a", "file:///etc/passwd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.location);
        std::string next;
        std::string reason;
        const bool followed = orvantis::update::redirect_url(c.current, c.location, next, reason);
        // The first character of next is the end mark exactly in the rows that are to be refused,
        // so the comparison needs no further column.
        EXPECT_EQ(followed, *c.next != 0) << reason;
        if (followed)
            EXPECT_EQ(next, c.next);
        else
            EXPECT_FALSE(reason.empty());
    }
    std::string fetched;
    std::string reason;
    EXPECT_TRUE(orvantis::update::package_url("Https://127.0.0.1/p.zip", fetched, reason));
    EXPECT_EQ(fetched, "https://127.0.0.1/p.zip") << "fetched over TLS, whatever the letter case";
}

TEST(WorkFiles, TheDownloadFileIsNewPrivateAndNeverALinksTarget)
{
    const TempFolder folder;
    const std::string elsewhere = folder / "elsewhere";
    write_file(elsewhere, "untouched");
    // A name that is taken counts as taken whatever it is. With the link 100.tmp and the file
    // 100_1.tmp in place, the number 100 leads to 100_2.tmp, and the link is not followed.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder / "100.tmp").c_str()), 0);
    write_file(folder / "100_1.tmp", "an older download");
    std::string path;
    orvantis::FileDescriptor file;
    const orvantis::FileDescriptor open_folder(
        ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(orvantis::update::create_download_file(open_folder.get(), folder.path().string(),
                                                       100, path, file));
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(path, folder / "100_2.tmp");
    struct stat info;
    // lstat describes the name itself. stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(read_file(elsewhere), "untouched");

    EXPECT_EQ(orvantis::update::program_folder("/opt/a/bin/app"), "/opt/a/bin");
    // A program directly below the root has the folder "/", while a name without any slash gives
    // an empty folder.
    EXPECT_EQ(orvantis::update::program_folder("/app"), "/");
    EXPECT_EQ(orvantis::update::program_folder("app"), "");
    orvantis::FileDescriptor temp;
    // Each call hands over the same temp, so the last successful one leaves the descriptor that is
    // checked at the end.
    const auto prepared_in = [&temp, &folder](const std::string& name) {
        const orvantis::FileDescriptor program(
            ::open((folder / name).c_str(), O_RDONLY | O_DIRECTORY));
        return orvantis::update::prepare_unpack_folder(program.get(), temp);
    };
    fs::create_directories(folder / "file");
    write_file(folder / "file/temp", "a file");
    fs::create_directories(folder / "link");
    ASSERT_EQ(::symlink(folder.path().c_str(), (folder / "link/temp").c_str()), 0);
    // The mode is set by a chmod of its own, as the umask would have taken the write bits away
    // when the folder was made.
    fs::create_directories(folder / "open/temp");
    ::chmod((folder / "open/temp").c_str(), 0777);
    fs::create_directories(folder / "new");
    EXPECT_FALSE(prepared_in("file"));
    EXPECT_FALSE(prepared_in("link"));
    EXPECT_FALSE(prepared_in("open")) << "others could add files to it";
    EXPECT_TRUE(prepared_in("new"));
    EXPECT_TRUE(prepared_in("new")) << "reused";
    EXPECT_TRUE(temp.valid());
}

TEST(WorkFiles, WhatAKilledUpdateLeftIsRemovedAndNothingElse)
{
    const TempFolder folder;
    // Two kinds of names count in the program folder: digits with an optional _number before .tmp,
    // and .update-copy- with eight characters before .tmp. In temp a file of any name goes, at any
    // depth.
    const std::vector<std::string> stale = {"1700000000.tmp", "1700000000_3.tmp",
                                            ".update-copy-0a1b2c3d.tmp", "temp/.unzip-1-1.part",
                                            "temp/lib/half.so"};
    // Near misses of those names: no digits at all, a letter among the digits, a further
    // extension, no digits before the underscore, seven characters where eight are needed, and a
    // fitting name in a subfolder other than temp.
    const std::vector<std::string> kept = {"program",  "notes.tmp",
                                           "17x.tmp",  "1700000000.tmp.txt",
                                           "_1.tmp",   ".update-copy-0a1b2c3.tmp",
                                           "lib/2.tmp"};
    fs::create_directories(folder / "temp/lib");
    fs::create_directories(folder / "lib");
    for (const std::vector<std::string>* names : {&stale, &kept})
        for (const std::string& name : *names)
            write_file(folder / name, "x");
    // This folder and the link below have names that fit the pattern, so what spares them is that
    // they are not regular files.
    fs::create_directory(folder / "123.tmp");
    const TempFolder elsewhere;
    write_file(elsewhere / "1.tmp", "untouched");
    ASSERT_EQ(::symlink((elsewhere / "1.tmp").c_str(), (folder / "2.tmp").c_str()), 0);

    orvantis::update::remove_stale_work_files(folder.path().string());
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "temp/lib")) << "folders stay";
    EXPECT_TRUE(fs::is_directory(folder / "123.tmp"));
    EXPECT_TRUE(fs::is_symlink(folder / "2.tmp")) << "only regular files are removed";
    EXPECT_EQ(read_file(elsewhere / "1.tmp"), "untouched");
}

TEST(UpdateFolders, AFolderIsHeldOnceUnderAnyOfItsNames)
{
    const TempFolder folder;
    fs::create_directory(folder / "prog");
    fs::create_directory_symlink(folder / "prog", folder / "alias");
    orvantis::update::UpdateFolders folders;
    orvantis::update::UpdateFolders::Claim claim = folders.claim(folder / "prog");
    ASSERT_TRUE(claim);
    // The link and the path ending in /. lead to the same folder as prog. Comparing the paths as
    // text would let a second update in through either of them.
    EXPECT_FALSE(folders.claim(folder / "alias"));
    EXPECT_FALSE(folders.claim(folder / "prog/."));
    // This folder was never made, yet it can be claimed. The claim is a temporary and is given
    // back at the end of the statement.
    EXPECT_TRUE(folders.claim(folder / "other"));
    // Releases the folder for each of its names, so the alias that was refused above can now be
    // claimed.
    claim.reset();
    EXPECT_TRUE(folders.claim(folder / "alias"));
}

} // namespace
