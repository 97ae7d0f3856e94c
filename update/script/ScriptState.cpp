#include "script/ScriptState.hpp"

#include "log/Logger.hpp"
#include "script/CryptoBinding.hpp"
#include "script/FileConfigureBinding.hpp"
#include "script/FileMgrBinding.hpp"
#include "script/HttpRequestBinding.hpp"
#include "script/ScriptBinding.hpp"
#include "script/UpdateContext.hpp"

#include <lua.hpp>
extern "C" {
#include <lua-bitop.h>
#include <lua-cjson.h>
}

namespace orvantis {
namespace update {

namespace {

// Opens a library linked into the daemon as require would: its global and its
// package.loaded entry name the same table.
void open_linked_library(lua_State* L, const char* name, lua_CFunction open)
{
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

int refuse_os_exit(lua_State* L)
{
    return raise_script_error(L, "os.exit is not available to update scripts");
}

// A script runs inside the daemon, so ending the process is not the script's to do:
// os.exit raises a script error instead.
void close_os_exit(lua_State* L)
{
    lua_getglobal(L, "os");
    lua_pushcfunction(L, refuse_os_exit);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
}

// Argument 1: the I/O service of the state's HTTP requests (light userdata, or nil).
int open_script_bindings(lua_State* L)
{
    register_script_bindings(L, static_cast<boost::asio::io_service*>(lua_touserdata(L, 1)));
    return 0;
}

// The text of an error value at index: a text or a number as it is, else a placeholder.
const char* script_error_text(lua_State* L, int index)
{
    if (lua_isstring(L, index))
        return lua_tostring(L, index);
    return lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, index));
}

// Protected part of execute_lua_file_or_buffer: argument 1 is the path. Returns nil
// when the chunk ran to its end, else the reason.
int load_and_run_script(lua_State* L)
{
    const char* const path = static_cast<const char*>(lua_touserdata(L, 1));
    if (luaL_loadfilex(L, path, nullptr) != LUA_OK) {
        lua_pushfstring(L, "Load script failed: %s.", script_error_text(L, -1));
        return 1;
    }
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_pushfstring(L, "Execute script failed: %s.", script_error_text(L, -1));
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

} // namespace

std::string script_failure(lua_State* L, const std::string& path)
{
    if (!L)
        return "luaL_newstate() failed!";
    const int top = lua_gettop(L);
    lua_pushcfunction(L, load_and_run_script);
    lua_pushlightuserdata(L, const_cast<char*>(path.c_str()));
    lua_pcall(L, 1, 1, 0);
    std::string reason;
    if (!lua_isnil(L, -1)) {
        std::size_t size = 0;
        const char* const text = lua_tolstring(L, -1, &size);
        reason = text ? std::string(text, size) : "(error object is not a string)";
    }
    lua_settop(L, top);
    return reason;
}

void ScriptStateCloser::operator()(lua_State* L) const
{
    lua_close(L);
}

lua_State* create_script_state(boost::asio::io_service* io_service)
{
    lua_State* const L = luaL_newstate();
    if (!L) {
        log_error("luaL_newstate failed,due to no memroy!");
        return nullptr;
    }
    void* const arguments[] = {io_service};
    if (!call_protected(L, open_script_bindings, arguments, 1, "Register script bindings failed:")) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

void register_script_bindings(lua_State* L, boost::asio::io_service* io_service)
{
    luaL_openlibs(L);
    close_os_exit(L);
    register_file_mgr_binding(L);
    register_file_configure_binding(L);
    register_crypto_binding(L);
    open_linked_library(L, "cjson", luaopen_cjson);
    open_linked_library(L, "bit", luaopen_bit);
    register_http_request_binding(L, io_service);
    register_update_context_binding(L);
}

bool execute_lua_file_or_buffer(lua_State* L, const std::string& path)
{
    const std::string reason = script_failure(L, path);
    if (reason.empty())
        return true;
    log_script_failure(path, reason);
    return false;
}

void log_script_failure(const std::string& path, const std::string& reason)
{
    log_error("execute_lua_file_or_buffer failed,scirpt:", path, ",reason:", reason);
}

bool run_script_file(const std::string& path)
{
    const ScriptStatePtr state(create_script_state());
    return execute_lua_file_or_buffer(state.get(), path);
}

bool call_protected(lua_State* L, int (*function)(lua_State*), void* const* arguments, int count,
                    const char* failure)
{
    lua_pushcfunction(L, function);
    for (int i = 0; i < count; ++i)
        lua_pushlightuserdata(L, arguments[i]);
    if (lua_pcall(L, count, 0, 0) == LUA_OK)
        return true;
    log_error(failure, lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)");
    lua_pop(L, 1);
    return false;
}

} // namespace update
} // namespace orvantis
