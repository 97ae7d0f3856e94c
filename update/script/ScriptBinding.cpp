/*
 * Reads script arguments, raises script errors and registers the tables behind the object kinds.
 * The text readers return views of Lua's own bytes, not copies, and the raising functions leave
 * through lua_error without coming back to their caller.
 */
#include "script/ScriptBinding.hpp"

#include <climits>
#include <cmath>

namespace orvantis {
namespace update {

ScriptText text_or_empty(lua_State* L, int index)
{
    ScriptText text;
    if (lua_isstring(L, index))
        text.data = lua_tolstring(L, index, &text.size);
    return text;
}

ScriptText check_text(lua_State* L, int index)
{
    ScriptText text;
    text.data = luaL_checklstring(L, index, &text.size);
    return text;
}

ScriptText optional_text(lua_State* L, int index, const char* fallback)
{
    ScriptText text;
    text.data = luaL_optlstring(L, index, fallback, &text.size);
    return text;
}

int clamp_to_int(lua_Number value)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // The bounds come before the cast, which is undefined outside the int range: 3e9 gives
    // INT_MAX, -2.7 gives -2.
    if (value >= static_cast<lua_Number>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<lua_Number>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

void require_arguments(lua_State* L, bool fits, const char* message)
{
    if (!fits)
        raise_script_error(L, message);
}

int raise_script_error(lua_State* L, const char* message)
{
    lua_pushstring(L, message);
    return lua_error(L);
}

void register_object_kind(lua_State* L, const char* meta, const luaL_Reg* functions,
                          const char* global)
{
    luaL_newmetatable(L, meta);
    luaL_setfuncs(L, functions, 0);
    // lua_setfield pops this copy and lua_setglobal the table itself, so the stack ends as it
    // began.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_setglobal(L, global);
}

void raise_released(lua_State* L, const char* meta)
{
    lua_pushfstring(L, "%s object already released!", meta);
    lua_error(L);
}

} // namespace update
} // namespace orvantis
