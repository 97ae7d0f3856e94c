// The scripting interface of update packages: script files of tests/unit/scripts run
// in fresh states by a small runner, plus the loader's outcomes and the C++ objects
// behind the HTTP and cipher bindings.
#include "HttpTestServer.hpp"
#include "Update.hpp"
#include "ZipBuilder.hpp"
#include "log/StatusCodes.hpp"
#include "model/AutoUpdateItem.hpp"
#include "model/VelmoraUpdateInfo.hpp"
#include "script/ScriptHttpRequest.hpp"
#include "script/ScriptState.hpp"
#include "script/UpdateContext.hpp"
#include "test_support.hpp"
#include "util/CipherUtil.hpp"
#include "util/PathUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <lua.hpp>

#include <cstdlib>
#include <map>
#include <string>

using namespace orvantis;
using namespace orvantis::update;
using test_support::LogCapture;
using test_support::TempFolder;
using test_support::WorkingDirectory;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

// The scripts are found beside this source file through __FILE__, so the path is the one the
// compiler was given, and the working directory at run time matters only if that path is relative.
const fs::path SCRIPTS = fs::path(__FILE__).parent_path() / "scripts";
// The configured pass phrase and salt of every test.
const char* const PASS_PHRASE = "Configured-16-ch";
const char* const SALT = "configured";

// Keys become field names of the Lua table "test", and values may hold any bytes, because run()
// pushes them with their size.
typedef std::map<std::string, std::string> TestValues;

// Runs script files in a fresh state whose getUpdateContext reads info_ and item_, and
// whose global table "test" holds the given texts. The state stays open until reset.
class ScriptTest : public ::testing::Test {
protected:
    ScriptTest()
    {
        // The values sit at the edges of what a script must read back: 4294967295 is the largest
        // 32-bit unsigned number and -2 is negative, so a wrong conversion shows at once.
        info_.level = 6;
        info_.ver = 4294967295u;
        // The length 27 counts 9 characters of the path, the zero byte and 17 after it. Without it
        // the string would end at the zero byte.
        info_.program_dir = std::string("/opt/prog\0after a zero byte", 27);
        info_.temp_dir = "/opt/prog/temp";
        item_.sid = 1040;
        item_.osid = 3;
        item_.ver = -2;
        item_.id = 7;
        item_.host = "/opt/prog/run";
        set_cipher_pass_phrase(PASS_PHRASE, SALT);
    }
    // The pass phrase and salt belong to no object of the fixture, so they have to be put back
    // here for the tests that follow in the same process.
    ~ScriptTest() override { set_cipher_pass_phrase("", ""); }

    // False means that the state could not be made, that the context could not be set, or that the
    // script failed to load or run. Scripts report through assert and error, so a failed check
    // inside one also ends up here, with its reason in log_.
    bool run(const std::string& path, const TestValues& values = TestValues())
    {
        // The new state is made before the former one is closed, and globals of an earlier run are
        // gone afterwards. Without an Update object the state gets a null I/O service.
        state_.reset(create_script_state(get_update() ? &get_update()->io_service() : nullptr));
        if (!state_ || !set_update_context(state_.get(), info_, item_))
            return false;
        lua_State* const L = state_.get();
        lua_newtable(L);
        // The table lies on top of the stack, so it is at -2 once a value is pushed. lua_setfield
        // pops the value and lua_setglobal then pops the table, which leaves the stack as it was.
        for (const auto& value : values) {
            lua_pushlstring(L, value.second.data(), value.second.size());
            lua_setfield(L, -2, value.first.c_str());
        }
        lua_setglobal(L, "test");
        // Pushed as a plain C function without upvalues, so a script can also call it outside the
        // getUpdateContext that was set up above.
        lua_pushcfunction(L, lsp_get_update_context);
        lua_setglobal(L, "bareContext");
        return execute_lua_file_or_buffer(L, path);
    }
    bool run_script(const std::string& name, const TestValues& values = TestValues())
    {
        return run((SCRIPTS / name).string(), values);
    }
    // A global of the state left by the last run, as text ("" when it is none).
    std::string global(const char* name)
    {
        // Needs a state, so run() comes first. The text belongs to Lua and may be collected once
        // it is off the stack, hence the copy before lua_pop. A number is converted to text, while
        // nil, a boolean or a table gives a null pointer.
        lua_getglobal(state_.get(), name);
        const char* const text = lua_tostring(state_.get(), -1);
        const std::string value = text ? text : "";
        lua_pop(state_.get(), 1);
        return value;
    }
    // Builds the whole log line, with the newline at its end, so a reason that goes on with more
    // text does not match. Callers supply the closing period of the reason themselves.
    std::string error_line(const std::string& path, const std::string& reason) const
    {
        return "[ERROR]: execute_lua_file_or_buffer failed,scirpt:" + path + ",reason:" + reason +
               "\n";
    }

    // Members are destroyed in reverse order, so state_ has to stay last: closing it runs
    // finalizers that write log lines, and log_ must still be there then.
    LogCapture log_;
    TempFolder folder_;
    VelmoraUpdateInfo info_;
    AutoUpdateItem item_;
    ScriptStatePtr state_;
};

TEST_F(ScriptTest, EveryGlobalAndLibraryIsThere)
{
    EXPECT_TRUE(run_script("globals.lua")) << log_.text();
}

TEST_F(ScriptTest, TheUpdateContextReadsTheRecords)
{
    EXPECT_TRUE(run_script("context.lua")) << log_.text();
}

TEST_F(ScriptTest, ArgumentCountsObjectsAndReleasedObjectsGiveScriptErrors)
{
    const std::string ini = folder_ / "arguments.ini";
    write_file(ini, "[System]\nitems = 1\n");
    EXPECT_TRUE(run_script("arguments.lua", {{"ini", ini}})) << log_.text();
}

TEST_F(ScriptTest, CryptoSizesModesKeysAndKnownAnswers)
{
    std::string cipher;
    // Encrypted on the C++ side under the pass phrase and salt of the fixture, so the script
    // receives a cipher text that its own bindings did not make.
    encrypt_text("plain for the default", cipher);
    EXPECT_TRUE(
        run_script("crypto.lua", {{"plain", "plain for the default"}, {"default_cipher", cipher}}))
        << log_.text();
}

TEST_F(ScriptTest, FileConfigReadsTheDaemonsConfigIniAndSavesOnlyWhenAsked)
{
    // Such a file would be in the way of the one written below, so the test steps aside instead of
    // reading or changing it.
    if (fs::exists(get_full_path("config.ini")))
        GTEST_SKIP() << "a config.ini lies beside the test executable";
    write_file(folder_ / "config.ini", "[System]\nitems = 1,2,3\nname =  padded # note\n"
                                       "[Update]\nport = 9139\n");
    const WorkingDirectory here(folder_.path());
    EXPECT_TRUE(run_script("fileconfig.lua", {{"folder", folder_.path().string()}})) << log_.text();
    // The run succeeds although a save fails in it: the failure is logged and does not become a
    // script error.
    EXPECT_TRUE(log_.contains("[ERROR]: Save ini file failed:")) << log_.text();
}

TEST_F(ScriptTest, FileMgrFindsTheInstallationAndUnpacks)
{
    fs::create_directories(folder_.path() / "webapp");
    fs::create_directories(folder_.path() / "bin");
    zip_test::ZipBuilder archive;
    archive.add(zip_test::file_entry("inside/a.txt", "a"));
    write_file(folder_ / "pack.zip", archive.bytes());
    const WorkingDirectory here(folder_.path());
    // The relative "webapp" resolves only because the working directory has been changed already.
    // Its canonical form has links in the temporary path resolved.
    EXPECT_TRUE(run_script("filemgr.lua", {{"web", fs::canonical("webapp").string()}}))
        << log_.text();
    // The object lives as long as the state does. Closing the state finalizes it, and that writes
    // the line expected next.
    EXPECT_FALSE(log_.contains("~FileMgr"));
    state_.reset();
    EXPECT_TRUE(log_.contains("[INFO]: ~FileMgr\n")) << log_.text();
}

// Outcomes of loading and running one file.
TEST_F(ScriptTest, TextPrecompiledAndFailingChunks)
{
    const std::string source = folder_ / "source.lua";
    write_file(source, "ran = 'compiled'\n");
    const std::string compiled = folder_ / "compiled.lua.bin";
    // The later checks need the compiled file, so a missing or failing luac ends the test here.
    // The quotes keep a path with blanks in one word for the shell.
    ASSERT_EQ(std::system(("luac5.2 -o '" + compiled + "' '" + source + "'").c_str()), 0)
        << "luac5.2 (package lua5.2) is needed";
    ASSERT_TRUE(run(compiled)) << log_.text();
    EXPECT_EQ(global("ran"), "compiled");

    const std::string shebang = folder_ / "shebang.lua";
    // The first line is no Lua, so the loader has to skip it before the text is compiled.
    write_file(shebang, "#!/usr/bin/lua5.2\nran = 'text'\n");
    ASSERT_TRUE(run(shebang)) << log_.text();
    EXPECT_EQ(global("ran"), "text");

    struct Case {
        const char* text;
        std::string reason; // after the path when it starts with ":"
    };
    // Lua puts the position before a message that is text or a number, so error(42) gives ":1:
    // 42", while a table or nil is reported by its type. The __tostring of the fourth case would
    // itself raise an error when called. A period is added at the end, so a message with its own
    // period ends in two.
    const Case cases[] = {
        {"ran = 1\nerror('x')\n", "Execute script failed: :2: x."},
        {"error({})", "Execute script failed: (error object is a table value)."},
        {"error(nil)", "Execute script failed: (error object is a nil value)."},
        {"error(setmetatable({}, {__tostring = error}))",
         "Execute script failed: (error object is a table value)."},
        {"error(42)", "Execute script failed: :1: 42."},
        {"x = = 1", "Load script failed: :1: unexpected symbol near '='."},
        {"filemgr.new():exist()", "Execute script failed: invalid FileMgr's exist() call,params "
                                  "count is NOT match!."},
        {"crypto.new(false):decrypt('short')", "Execute script failed: decrypt final failed.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = folder_ / "failing.lua";
        write_file(path, c.text);
        EXPECT_FALSE(run(path));
        // Puts the path where ": :" marks its place. In "Execute script failed: :2: x." the mark
        // is at 21, so the first 23 characters are kept, then come the path and ":2: x.". A reason
        // without the mark stays as it is.
        const std::string::size_type colon = c.reason.find(": :");
        const std::string reason =
            colon == std::string::npos
                ? c.reason
                : c.reason.substr(0, colon + 2) + path + c.reason.substr(colon + 2);
        EXPECT_TRUE(log_.contains(error_line(path, reason))) << log_.text();
    }

    const std::string missing = folder_ / "missing.lua";
    EXPECT_FALSE(run(missing));
    EXPECT_TRUE(log_.contains(error_line(missing, "Load script failed: cannot open " + missing +
                                                      ": No such file or directory.")))
        << log_.text();
    // The shebang script ran well above, so the missing state is the one cause of this failure.
    EXPECT_FALSE(execute_lua_file_or_buffer(nullptr, shebang));
    EXPECT_TRUE(log_.contains(error_line(shebang, "luaL_newstate() failed!"))) << log_.text();
}

TEST_F(ScriptTest, RunUpdateScriptGivesTheContextAndClosesTheState)
{
    const std::string path = folder_ / "update.lua.bin";
    // The name ends in .lua.bin but the content is plain source, so the content decides how it is
    // loaded.
    write_file(path, "local c = getUpdateContext()\n"
                     "local f = io.open(c:temp() .. '/seen', 'w')\n"
                     "f:write(c:executable(), ',', c:version(), ',', c:sid())\n"
                     "f:close()\n"
                     "filemgr.new()\n");
    info_.temp_dir = folder_.path().string();
    EXPECT_TRUE(run_update_script(path, info_, item_)) << log_.text();
    // The version comes from info_ and the other two from item_, whose own version is -2. It is
    // written as 4294967295, so it did not turn negative on the way.
    EXPECT_EQ(test_support::read_file(folder_ / "seen"), "/opt/prog/run,4294967295,1040");
    EXPECT_TRUE(log_.contains("[INFO]: ~FileMgr\n")) << log_.text();

    write_file(path, "error('bad package')");
    EXPECT_FALSE(run_update_script(path, info_, item_));
    EXPECT_TRUE(
        log_.contains(error_line(path, "Execute script failed: " + path + ":1: bad package.")))
        << log_.text();
}

TEST_F(ScriptTest, OsExitIsAScriptErrorAndTheRestOfOsStays)
{
    const std::string path = folder_ / "exit.lua";
    write_file(path, "os.exit(3)");
    // A real exit would end the whole test program, so getting past this call is part of the
    // check.
    EXPECT_FALSE(run(path));
    EXPECT_TRUE(log_.contains(
        error_line(path, "Execute script failed: os.exit is not available to update scripts.")))
        << log_.text();

    // The message is compared whole, so it carries no position. The require line shows that the
    // loaded module is the same table, with no other exit behind it. HOME must be set, or ran
    // stays nil.
    write_file(path, "local ok, message = pcall(os.exit, 0)\n"
                     "assert(not ok and message == 'os.exit is not available to update scripts')\n"
                     "assert(require('os').exit == os.exit)\n"
                     "ran = os.getenv('HOME') and os.date('%Y') and 'on'\n");
    EXPECT_TRUE(run(path)) << log_.text();
    EXPECT_EQ(global("ran"), "on");
}

// An allocator that refuses every allocation while on, as Lua's own does when memory runs out.
struct FailingAllocator {
    // The allocator of the state and its data, kept so that calls can be passed on and the state
    // can be given them back.
    lua_Alloc original;
    void* data;
    bool on;

    static void* allocate(void* self, void* block, std::size_t old_size, std::size_t new_size)
    {
        FailingAllocator& allocator = *static_cast<FailingAllocator*>(self);
        // Freeing has a new size of 0 and must succeed, and Lua also relies on shrinking to
        // succeed: 200 to 100 bytes passes, 100 to 200 is refused. For a new block old_size holds
        // a type code and no size, so the null block is tested first.
        if (allocator.on && new_size > 0 && (!block || new_size > old_size))
            return nullptr;
        return allocator.original(allocator.data, block, old_size, new_size);
    }
};

// Run under the leak checker, this shows that no C++ object is skipped by Lua's error.
TEST_F(ScriptTest, AMemoryErrorWhileReturningIsAScriptErrorAndLeaksNothing)
{
    state_.reset(create_script_state());
    lua_State* const L = state_.get();
    ASSERT_EQ(luaL_dostring(L, "cipher = crypto.new(true)\n"
                               "data = string.rep('x', 100000)"),
              LUA_OK)
        << lua_tostring(L, -1);
    // Lives on the test's own stack while the state outlasts the test body, so the original
    // allocator has to be back before the end. Otherwise closing the state would call into a dead
    // object.
    FailingAllocator allocator{nullptr, nullptr, false};
    allocator.original = lua_getallocf(L, &allocator.data);
    lua_setallocf(L, &FailingAllocator::allocate, &allocator);

    // Builds cipher:encrypt(data) by hand: the method is moved below its object, and the data
    // follows. This is done before the allocator refuses, so the failure falls into the protected
    // call.
    lua_getglobal(L, "cipher");
    lua_getfield(L, -1, "encrypt");
    lua_insert(L, -2);
    lua_getglobal(L, "data");
    allocator.on = true;
    EXPECT_NE(lua_pcall(L, 2, 1, 0), LUA_OK);
    allocator.on = false;
    // Lua keeps this message ready from the start, so it can be given even when nothing can be
    // allocated.
    EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    lua_pop(L, 1);

    lua_setallocf(L, allocator.original, allocator.data);
    // The same cipher still works after the failure. 100000 is a multiple of 16, so the padding
    // adds a whole block and gives 100016.
    EXPECT_EQ(luaL_dostring(L, "assert(#cipher:encrypt(data) == 100016)"), LUA_OK)
        << lua_tostring(L, -1);
}

// velmorahttp on the daemon's I/O service against local servers.
class ScriptHttpTest : public ScriptTest {
protected:
    // With the Update object in place, run() hands its I/O service to the state, which the
    // requests of the scripts wait on.
    ScriptHttpTest() { global_update.reset(new Update); }
    ~ScriptHttpTest() override { global_update.reset(); }

    static std::string reply(const std::string& status, const std::string& body)
    {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
};

TEST_F(ScriptHttpTest, GetAndPostReturnTheAnswerAndFailuresAreResults)
{
    http_test::ScriptedServer ok(http_test::answer(reply("200 OK", "hello body")));
    http_test::ScriptedServer posted(http_test::answer(reply("200 OK", "posted")));
    http_test::ScriptedServer missing(http_test::answer(reply("404 Not Found", "no such page")));
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/refused?token=secret";
    bool nested = false;
    // Nothing in the test runs the I/O service directly, so this handler can run only while the
    // script waits for an answer.
    get_update()->io_service().post([&nested] { nested = true; });

    EXPECT_TRUE(run_script("http.lua", {{"ok_url", ok.url("/get")},
                                        {"post_url", posted.url("/post")},
                                        {"missing_url", missing.url("/missing")},
                                        {"refused_url", refused}}))
        << log_.text();

    EXPECT_TRUE(nested) << "the daemon's handlers run while a script waits";
    ASSERT_EQ(ok.requests().size(), 1u);
    EXPECT_EQ(ok.requests()[0].find("GET /get HTTP/1.1\r\n"), 0u);
    EXPECT_NE(ok.requests()[0].find("\r\nX-Get: g\r\n"), std::string::npos) << ok.requests()[0];
    ASSERT_EQ(posted.requests().size(), 1u);
    const std::string request = posted.requests()[0];
    EXPECT_EQ(request.find("POST /post HTTP/1.1\r\n"), 0u) << request;
    EXPECT_NE(request.find("\r\nX-Token: t1\r\nX-Other: two\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("application/x-www-form-urlencoded"), std::string::npos) << request;
    // The body is the last 16 characters. In form encoding a blank becomes + and & becomes %26, so
    // the value here is "a b&c".
    EXPECT_EQ(request.substr(request.size() - 16), "name=a+b%26c&n=5") << request;

    const std::string port = std::to_string(missing.port());
    EXPECT_TRUE(log_.contains("[WARNING]: Http request get failed for:http://127.0.0.1:" + port +
                              "/missing,error:" + get_status_message(404) + "\n"))
        << log_.text();
    // The expected line keeps the address up to the question mark and puts *** for the query. The
    // check for "secret" then covers the whole captured log.
    const std::string hidden = refused.substr(0, refused.find('?')) +
                               "?***,error:" + get_status_message(VMR_CONNECT_SERVER_FAILED) + "\n";
    EXPECT_TRUE(log_.contains("[WARNING]: Http request get failed for:" + hidden)) << log_.text();
    EXPECT_TRUE(log_.contains("[WARNING]: Http request post failed for:" + hidden)) << log_.text();
    EXPECT_FALSE(log_.contains("secret")) << log_.text();
}

TEST(ScriptHttpRequestTest, ATimeOutBelowOneKeepsTheFormerOne)
{
    ScriptHttpRequest request;
    EXPECT_EQ(request.timeout(), 10);
    EXPECT_TRUE(request.set_timeout(3));
    // Zero and negative values are refused, and what remains is the 3 set before, not the 10 of a
    // new request.
    EXPECT_FALSE(request.set_timeout(0));
    EXPECT_FALSE(request.set_timeout(-1));
    EXPECT_EQ(request.timeout(), 3);
}

} // namespace
