/*
 * Lets Lua scripts use a FileMgr through the global "filemgr". One table is the metatable, the
 * method index and the global, so both filemgr.new() and a method call on an object find their
 * function in it. Each method first checks its arguments, which may raise a Lua error, and only
 * then does its C++ work inside reply_to_script.
 */
#include "script/FileMgrBinding.hpp"

#include "script/FileMgr.hpp"
#include "script/ScriptBinding.hpp"

namespace orvantis {
namespace update {

using webclient::FileMgr;

const char* const FILE_MGR_META = "file_mgr_meta";

namespace {

FileMgr* check_file_mgr(lua_State* L)
{
    return check_object<FileMgr>(L, FILE_MGR_META);
}

// Pushes one of the locator's fixed paths.
int push_file_mgr_path(lua_State* L, const std::string& (FileMgr::*path)() const)
{
    // The reference points into the FileMgr, which argument 1 keeps alive, and Lua copies the
    // bytes. No temporary string exists here whose destructor a Lua memory error could skip.
    const std::string& text = (check_file_mgr(L)->*path)();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int file_mgr_base(lua_State* L)
{
    const FileMgr* files = check_file_mgr(L);
    // The object itself counts as an argument: files:base() has a top of 1 and gets the plain
    // folder, files:base("a") has 2 and gets the joined path. An explicit nil also makes 2 and
    // fails in check_text.
    if (lua_gettop(L) < 2)
        return push_file_mgr_path(L, &FileMgr::base);
    const ScriptText name = check_text(L, 2);
    // The std::string is made inside the lambda, after the last check that can raise, and name
    // still points at the value at stack index 2.
    return reply_to_script(
        L, [&](ScriptReply& reply) { reply.add_text(files->base_path(name.str())); });
}

int file_mgr_web(lua_State* L)
{
    return push_file_mgr_path(L, &FileMgr::web);
}

int file_mgr_proxy(lua_State* L)
{
    return push_file_mgr_path(L, &FileMgr::proxy);
}

int file_mgr_bridge(lua_State* L)
{
    return push_file_mgr_path(L, &FileMgr::bridge);
}

int file_mgr_whois_file(lua_State* L)
{
    return push_file_mgr_path(L, &FileMgr::whois_file);
}

int file_mgr_start_file(lua_State* L)
{
    return push_file_mgr_path(L, &FileMgr::start_file);
}

int file_mgr_exist(lua_State* L)
{
    // Exactly the object and one path; unlike unzip, a surplus argument is an error.
    const FileMgr* files =
        check_method<FileMgr>(L, FILE_MGR_META, lua_gettop(L) == 2,
                              "invalid FileMgr's exist() call,params count is NOT match!");
    const ScriptText path = check_text(L, 2);
    return reply_to_script(
        L, [&](ScriptReply& reply) { reply.add_boolean(files->exist(path.str())); });
}

int file_mgr_unzip(lua_State* L)
{
    const FileMgr* files =
        check_method<FileMgr>(L, FILE_MGR_META, lua_gettop(L) >= 2,
                              "invalid FileMgr's unzip() call,params count is NOT match!");
    const ScriptText archive = check_text(L, 2);
    // The folder may be left out or nil, and arguments after it are ignored.
    const ScriptText folder = optional_text(L, 3, "");
    return reply_to_script(L, [&](ScriptReply& reply) {
        reply.add_boolean(files->unzip(archive.str(), folder.str()));
    });
}

// Scripts can call this by name too, since "__index" is the same table. The pointer is then null,
// so later methods raise the "already released" error and the collector's own call deletes
// nothing.
int file_mgr_gc(lua_State* L)
{
    return release_object<FileMgr>(L, FILE_MGR_META);
}

int file_mgr_new(lua_State* L)
{
    return new_object<FileMgr>(L, FILE_MGR_META, [] { return new FileMgr; });
}

// The keys are the names scripts use; the null pair ends the list for luaL_setfuncs.
const luaL_Reg FILE_MGR_FUNCTIONS[] = {{"base", file_mgr_base},
                                       {"web", file_mgr_web},
                                       {"proxy", file_mgr_proxy},
                                       {"bridge", file_mgr_bridge},
                                       {"whoisFile", file_mgr_whois_file},
                                       {"startFile", file_mgr_start_file},
                                       {"exist", file_mgr_exist},
                                       {"unzip", file_mgr_unzip},
                                       {"__gc", file_mgr_gc},
                                       {"new", file_mgr_new},
                                       {nullptr, nullptr}};

} // namespace

void register_file_mgr_binding(lua_State* L)
{
    register_object_kind(L, FILE_MGR_META, FILE_MGR_FUNCTIONS, "filemgr");
}

} // namespace update
} // namespace orvantis
