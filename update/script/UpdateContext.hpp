#pragma once

#include <boost/asio/io_service.hpp>

#include <string>

struct lua_State;

namespace orvantis {
struct AutoUpdateItem;
struct VelmoraUpdateInfo;

namespace update {

// The metatable name of update contexts.
extern const char* const UPDATE_CONTEXT_META;

// Registers the metatable "update_context_meta", whose "__index" is a table of dir,
// temp, level, sid, osid, taskid, version, oldversion and executable; it is no global.
// Raises a Lua error when memory runs out.
void register_update_context_binding(lua_State* L);

// The Lua function behind "getUpdateContext": a new context over its two upvalues (light
// userdata: the update information and the item) at every call.
int lsp_get_update_context(lua_State* L);

// Sets the global "getUpdateContext" of the state to lsp_get_update_context over info
// and item, which must outlive the state; false (logged) when memory ran out.
bool set_update_context(lua_State* L, VelmoraUpdateInfo& info, AutoUpdateItem& item);

// The update script of a package: the file at path, run in a fresh state whose
// "getUpdateContext" reads info and item and whose HTTP requests run on io_service (none:
// they fail). "" when it ran to its end, else the reason of its failure (not logged); the
// state is closed before returning.
std::string update_script_failure(const std::string& path, VelmoraUpdateInfo& info,
                                  AutoUpdateItem& item,
                                  boost::asio::io_service* io_service = nullptr);
// The same with the ERROR line of execute_lua_file_or_buffer on failure: true when the
// script ran to its end.
bool run_update_script(const std::string& path, VelmoraUpdateInfo& info, AutoUpdateItem& item,
                       boost::asio::io_service* io_service = nullptr);

} // namespace update
} // namespace orvantis
