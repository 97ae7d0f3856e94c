/*
 * Lets Lua scripts read, change and save a configuration file through objects that wrap a
 * FileConfigure. Each method first checks the object and the count of arguments, then converts the
 * arguments, and only then calls the FileConfigure inside reply_to_script, which carries the
 * result or the failure back to the script. The setters do not save: a script calls save itself to
 * have its changes written.
 */
#include "script/FileConfigureBinding.hpp"

#include "config/FileConfigure.hpp"
#include "script/ScriptBinding.hpp"

namespace orvantis {
namespace update {

const char* const FILE_CONFIGURE_META = "normal_configure_meta";

namespace {

// The configuration of argument 1, once the count of arguments reached minimum.
FileConfigure* check_configure(lua_State* L, int minimum, const char* message)
{
    // minimum includes the object, which a call with ":" passes as argument 1:
    // config:getInt("port") has two arguments.
    return check_method<FileConfigure>(L, FILE_CONFIGURE_META, lua_gettop(L) >= minimum, message);
}

// getString and getString2: the key's text, or the default ("" when none is given).
int configure_get_text(lua_State* L, bool trimmed, const char* message)
{
    const FileConfigure* config = check_configure(L, 2, message);
    const ScriptText key = check_text(L, 2);
    // A missing or nil third argument gives the default text, so a script cannot tell an absent
    // key from one that holds the same text as the fallback.
    const ScriptText fallback = optional_text(L, 3, "");
    return reply_to_script(L, [&](ScriptReply& reply) {
        // Both script functions come here; trimmed picks the getter and nothing else differs.
        reply.add_text(trimmed ? config->get_trimmed_string(key.str(), fallback.str())
                               : config->get_string(key.str(), fallback.str()));
    });
}

int configure_get_string(lua_State* L)
{
    return configure_get_text(L, false, "FileConfigure getString failed,key argument was missing!");
}

int configure_get_string2(lua_State* L)
{
    return configure_get_text(L, true, "FileConfigure getString2 failed,key argument was missing!");
}

int configure_set_string(lua_State* L)
{
    // Three stands for object, key and value, though the message names only the key.
    FileConfigure* config =
        check_configure(L, 3, "FileConfigure setString failed,key argument was missing!");
    const ScriptText key = check_text(L, 2);
    const ScriptText value = check_text(L, 3);
    return reply_to_script(L, [&](ScriptReply&) { config->set_string(key.str(), value.str()); });
}

int configure_get_int(lua_State* L)
{
    const FileConfigure* config =
        check_configure(L, 2, "FileConfigure getInt failed,key argument was missing!");
    const ScriptText key = check_text(L, 2);
    // Lua numbers may be fractions or lie outside the range of int, so they pass through
    // clamp_to_int before FileConfigure sees them. Missing or nil gives 0; a value that is no
    // number raises a Lua error.
    const int fallback = clamp_to_int(luaL_optnumber(L, 3, 0));
    return reply_to_script(
        L, [&](ScriptReply& reply) { reply.add_integer(config->get_int(key.str(), fallback)); });
}

int configure_set_int(lua_State* L)
{
    FileConfigure* config =
        check_configure(L, 3, "FileConfigure setInt failed,key argument was missing!");
    const ScriptText key = check_text(L, 2);
    // Unlike the fallback of getInt, the value has no default: nil raises a Lua error, and the
    // configuration stays unchanged.
    const int value = clamp_to_int(luaL_checknumber(L, 3));
    return reply_to_script(L, [&](ScriptReply&) { config->set_int(key.str(), value); });
}

// Writes the file, or the file it was read from; a failure is a script error.
int configure_save(lua_State* L)
{
    // check_object instead of check_configure, because save needs nothing but the object; the file
    // name may be left out.
    FileConfigure* config = check_object<FileConfigure>(L, FILE_CONFIGURE_META);
    const ScriptText file = optional_text(L, 2, "");
    return reply_to_script(L, [&](ScriptReply& reply) {
        // An empty name is passed on as it is, and the message then names the configuration's own
        // file, so the script sees which file failed.
        if (!config->save(file.str()))
            reply.fail("FileConfigure save failed:" +
                       (file.empty() ? config->file_name() : file.str()));
    });
}

// Reached through "__gc" when Lua collects the object; changes that were not saved are not written
// here.
int configure_gc(lua_State* L)
{
    return release_object<FileConfigure>(L, FILE_CONFIGURE_META);
}

int configure_new(lua_State* L)
{
    // new is called with "." and not ":", so the file name is argument 1: fileconfig.new("a.ini").
    const ScriptText file = optional_text(L, 1, "config.ini");
    return new_object<FileConfigure>(L, FILE_CONFIGURE_META,
                                     [&] { return new FileConfigure(file.str()); });
}

// One table serves both uses: "new" is called on the global "fileconfig", the others on the
// objects. The null pair marks its end and must stay last.
const luaL_Reg FILE_CONFIGURE_FUNCTIONS[] = {{"getString", configure_get_string},
                                             {"getString2", configure_get_string2},
                                             {"setString", configure_set_string},
                                             {"getInt", configure_get_int},
                                             {"setInt", configure_set_int},
                                             {"save", configure_save},
                                             {"__gc", configure_gc},
                                             {"new", configure_new},
                                             {nullptr, nullptr}};

} // namespace

void register_file_configure_binding(lua_State* L)
{
    register_object_kind(L, FILE_CONFIGURE_META, FILE_CONFIGURE_FUNCTIONS, "fileconfig");
}

} // namespace update
} // namespace orvantis
