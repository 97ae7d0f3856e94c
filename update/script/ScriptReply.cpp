/*
 * Gathers the results of a binding's C++ work and moves them onto the Lua stack without letting a
 * C++ exception or a Lua long jump cross the other language's frames. The add methods and fail
 * only fill the reply; collect runs the work, then has push_values copy the reply to the stack
 * under lua_pcall. The reply is destroyed when collect returns, so reply_to_script can raise the
 * error afterwards.
 */
#include "script/ScriptReply.hpp"

#include <exception>

namespace orvantis {
namespace update {

void ScriptReply::add_text(const std::string& text)
{
    values_.push_back(Value{LUA_TSTRING, text, 0});
}

void ScriptReply::add_boolean(bool value)
{
    values_.push_back(Value{LUA_TBOOLEAN, std::string(), value ? 1.0 : 0.0});
}

void ScriptReply::add_integer(lua_Integer value)
{
    add_number(static_cast<lua_Number>(value));
}

void ScriptReply::add_number(lua_Number value)
{
    values_.push_back(Value{LUA_TNUMBER, std::string(), value});
}

void ScriptReply::fail(const std::string& message)
{
    values_.clear();
    error_ = message;
    failed_ = true;
}

int ScriptReply::collect(lua_State* L, void (*invoke)(const void* work, ScriptReply& reply),
                         const void* work)
{
    ScriptReply reply;
    try {
        invoke(work, reply);
    } catch (const std::exception& e) {
        reply.fail(e.what());
    } catch (...) {
        reply.fail("unknown exception");
    }
    // A C function has at least LUA_MINSTACK free slots: room for these two.
    const int base = lua_gettop(L);
    lua_pushcfunction(L, &ScriptReply::push_values);
    lua_pushlightuserdata(L, &reply);
    // When the work failed, push_values itself succeeds with the message as its one result, so
    // failed_ is tested too.
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != LUA_OK || reply.failed_)
        return -1;
    return lua_gettop(L) - base;
}

int ScriptReply::push_values(lua_State* L)
{
    const ScriptReply& reply = *static_cast<const ScriptReply*>(lua_touserdata(L, 1));
    if (reply.failed_) {
        lua_pushlstring(L, reply.error_.data(), reply.error_.size());
        return 1;
    }
    const int count = static_cast<int>(reply.values_.size());
    // An error here jumps to the lua_pcall in collect, which still owns the reply and destroys it.
    luaL_checkstack(L, count, "too many results");
    for (const Value& value : reply.values_) {
        if (value.type == LUA_TSTRING)
            lua_pushlstring(L, value.text.data(), value.text.size());
        else if (value.type == LUA_TBOOLEAN)
            lua_pushboolean(L, value.number != 0);
        else
            lua_pushnumber(L, value.number);
    }
    return count;
}

} // namespace update
} // namespace orvantis
