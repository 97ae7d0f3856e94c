#pragma once

struct lua_State;

namespace orvantis {
namespace update {

// The metatable name of file locators.
extern const char* const FILE_MGR_META;

// Registers the metatable "file_mgr_meta" as the global "filemgr": new, and the
// methods base, web, proxy, bridge, whoisFile, startFile, exist and unzip over a
// webclient::FileMgr. Raises a Lua error when memory runs out.
void register_file_mgr_binding(lua_State* L);

} // namespace update
} // namespace orvantis
