/*
 * Gives an update script read access to the two records of its update. set_update_context stores
 * their addresses in the global getUpdateContext; each call of that from the script makes a
 * userdata with the same two pointers, and the methods in its metatable read one field each.
 * update_script_failure joins the steps: it creates the state, whose registration makes the
 * metatable, sets the context, then runs the file. Fields are read only when the script asks, so
 * both records must stay alive until the state is closed.
 */
#include "script/UpdateContext.hpp"

#include "model/AutoUpdateItem.hpp"
#include "model/VelmoraUpdateInfo.hpp"
#include "script/ScriptBinding.hpp"
#include "script/ScriptState.hpp"

#include <lua.hpp>

namespace orvantis {
namespace update {

const char* const UPDATE_CONTEXT_META = "update_context_meta";

namespace {

// The userdata of a context: two records that it does not own.
struct UpdateContextData {
    VelmoraUpdateInfo* info;
    AutoUpdateItem* item;
};

// Raises a script error when argument 1 is not a context, as in context.dir() written with a dot
// instead of a colon.
const UpdateContextData& check_context(lua_State* L)
{
    return *static_cast<const UpdateContextData*>(luaL_checkudata(L, 1, UPDATE_CONTEXT_META));
}

// The record of the context of argument 1.
template <class Record> const Record& context_record(lua_State* L);

template <> const VelmoraUpdateInfo& context_record<VelmoraUpdateInfo>(lua_State* L)
{
    return *check_context(L).info;
}

template <> const AutoUpdateItem& context_record<AutoUpdateItem>(lua_State* L)
{
    return *check_context(L).item;
}

// The field is a template argument, so each instance is a plain lua_CFunction that fits the table
// below without upvalues.
template <class Record, int Record::*field> int context_integer(lua_State* L)
{
    lua_pushinteger(L, context_record<Record>(L).*field);
    return 1;
}

// A text up to its first zero byte.
template <class Record, std::string Record::*field> int context_text(lua_State* L)
{
    lua_pushstring(L, (context_record<Record>(L).*field).c_str());
    return 1;
}

// The new version, unsigned.
int context_version(lua_State* L)
{
    // A version such as 3000000000 stays positive this way, where a 32-bit lua_Integer could not
    // hold it.
    lua_pushnumber(L, static_cast<lua_Number>(context_record<VelmoraUpdateInfo>(L).ver));
    return 1;
}

// "sid" is the item's own: the update answer carries no client kind.
const luaL_Reg UPDATE_CONTEXT_FUNCTIONS[] = {
    {"dir", context_text<VelmoraUpdateInfo, &VelmoraUpdateInfo::program_dir>},
    {"temp", context_text<VelmoraUpdateInfo, &VelmoraUpdateInfo::temp_dir>},
    {"level", context_integer<VelmoraUpdateInfo, &VelmoraUpdateInfo::level>},
    {"sid", context_integer<AutoUpdateItem, &AutoUpdateItem::sid>},
    {"osid", context_integer<AutoUpdateItem, &AutoUpdateItem::osid>},
    {"taskid", context_integer<AutoUpdateItem, &AutoUpdateItem::id>},
    {"version", context_version},
    {"oldversion", context_integer<AutoUpdateItem, &AutoUpdateItem::ver>},
    {"executable", context_text<AutoUpdateItem, &AutoUpdateItem::host>},
    {nullptr, nullptr}};

// Protected part of set_update_context: arguments 1 and 2 become the upvalues.
int install_update_context(lua_State* L)
{
    // Takes both arguments off the stack: info becomes upvalue 1 and item upvalue 2, the order in
    // which lsp_get_update_context reads them.
    lua_pushcclosure(L, lsp_get_update_context, 2);
    lua_setglobal(L, "getUpdateContext");
    return 0;
}

} // namespace

void register_update_context_binding(lua_State* L)
{
    luaL_newmetatable(L, UPDATE_CONTEXT_META);
    luaL_newlib(L, UPDATE_CONTEXT_FUNCTIONS);
    // With the functions under __index, context:dir() finds them through the metatable.
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

int lsp_get_update_context(lua_State* L)
{
    void* const info = lua_touserdata(L, lua_upvalueindex(1));
    void* const item = lua_touserdata(L, lua_upvalueindex(2));
    if (!info || !item)
        return raise_script_error(L, "lsp_get_update_context get failed,info or item is NULL.");
    UpdateContextData* const context =
        static_cast<UpdateContextData*>(lua_newuserdata(L, sizeof(UpdateContextData)));
    context->info = static_cast<VelmoraUpdateInfo*>(info);
    context->item = static_cast<AutoUpdateItem*>(item);
    luaL_setmetatable(L, UPDATE_CONTEXT_META);
    return 1;
}

bool set_update_context(lua_State* L, VelmoraUpdateInfo& info, AutoUpdateItem& item)
{
    void* const upvalues[] = {&info, &item};
    return call_protected(L, install_update_context, upvalues, 2, "Set update context failed:");
}

std::string update_script_failure(const std::string& path, VelmoraUpdateInfo& info,
                                  AutoUpdateItem& item, boost::asio::io_service* io_service)
{
    // Closed on return, after script_failure has copied the reason out of the state.
    const ScriptStatePtr state(create_script_state(io_service));
    // A null state skips the context and goes on to script_failure, which has the reason for it.
    if (state && !set_update_context(state.get(), info, item))
        return "Set update context failed.";
    return script_failure(state.get(), path);
}

bool run_update_script(const std::string& path, VelmoraUpdateInfo& info, AutoUpdateItem& item,
                       boost::asio::io_service* io_service)
{
    const std::string reason = update_script_failure(path, info, item, io_service);
    if (!reason.empty())
        log_script_failure(path, reason);
    return reason.empty();
}

} // namespace update
} // namespace orvantis
