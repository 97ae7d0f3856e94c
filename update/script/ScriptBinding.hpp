#pragma once

// Helpers of the script bindings: the objects behind the global tables (a full
// userdata holding one pointer that it owns, with a metatable of the registry), and the
// reading of arguments. Everything here may raise a Lua error, so it is called while a
// binding holds no C++ object with a destructor (see ScriptReply.hpp).

#include "script/ScriptReply.hpp"

#include <lua.hpp>

#include <cstddef>
#include <string>

namespace orvantis {
namespace update {

// A text argument's bytes, valid while the value stays on the Lua stack.
struct ScriptText {
    const char* data = nullptr;
    std::size_t size = 0;

    bool empty() const { return size == 0; }
    std::string str() const { return data ? std::string(data, size) : std::string(); }
};

// Argument index when it is a text or a number (a number is turned into its text in
// place), with its full length; empty for any other value or none.
ScriptText text_or_empty(lua_State* L, int index);
// Argument index as a text or number; the standard argument error for anything else.
ScriptText check_text(lua_State* L, int index);
// The same, with fallback when the argument is none or nil.
ScriptText optional_text(lua_State* L, int index, const char* fallback);

// A number truncated toward zero and held to the int range; NaN gives 0.
int clamp_to_int(lua_Number value);

// Raises message as a script error, without the position of the calling script.
int raise_script_error(lua_State* L, const char* message);
// Raises message as a script error unless fits.
void require_arguments(lua_State* L, bool fits, const char* message);

// Creates the registry metatable meta holding functions, makes its "__index" the table
// itself and sets it as the global of that name.
void register_object_kind(lua_State* L, const char* meta, const luaL_Reg* functions,
                          const char* global);

// Raises "<meta> object already released!".
void raise_released(lua_State* L, const char* meta);

// The object of argument 1: the standard argument error unless it is a userdata with
// the metatable meta, a script error when its "__gc" has already run.
template <class T> T* check_object(lua_State* L, const char* meta)
{
    T* const object = *static_cast<T**>(luaL_checkudata(L, 1, meta));
    if (!object)
        raise_released(L, meta);
    return object;
}

// The object of argument 1 (see check_object) of a method, which raises message as a
// script error unless its count of arguments fits.
template <class T>
T* check_method(lua_State* L, const char* meta, bool count_fits, const char* message)
{
    T* const object = check_object<T>(L, meta);
    require_arguments(L, count_fits, message);
    return object;
}

// Pushes a new userdata of the kind meta whose object is made by make() (which may
// throw: the userdata then stays empty and the script gets the error); returns 1.
template <class T, class Make> int new_object(lua_State* L, const char* meta, const Make& make)
{
    T** const slot = static_cast<T**>(lua_newuserdata(L, sizeof(T*)));
    *slot = nullptr;
    luaL_setmetatable(L, meta);
    reply_to_script(L, [slot, &make](ScriptReply&) { *slot = make(); });
    return 1;
}

// "__gc": deletes the object of argument 1 and clears its pointer; a second call does nothing.
template <class T> int release_object(lua_State* L, const char* meta)
{
    T** const slot = static_cast<T**>(luaL_checkudata(L, 1, meta));
    return reply_to_script(L, [slot](ScriptReply&) {
        T* const object = *slot;
        *slot = nullptr;
        delete object;
    });
}

} // namespace update
} // namespace orvantis
